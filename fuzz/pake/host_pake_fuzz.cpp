// Drives the host's authentication state machine with a mix of genuine controller messages,
// mutated ones and arbitrary text, interleaved with local acceptances and password attempts.
// Genuine messages come from a real controller so the fuzzer reaches the deep states (valid
// points, MACs, rounds) that random bytes never would.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "core/base/log.h"
#include "core/pake/controller_pake.h"
#include "core/pake/host_pake.h"
#include "core/protocol/control_message.h"

using namespace ondix::pake;
namespace protocol = ondix::protocol;

namespace {

const FixedVerifier& verifier() {
  static const FixedVerifier v =
      std::get<FixedVerifier>(create_fixed_verifier("senha correta do fuzz", {8, 1, 1}));
  return v;
}

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  bool more() const { return pos < size; }
  std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    ondix::log::install(ondix::log::Filter::parse_lenient("off"), false);
    return true;
  }();
  (void)quiet;

  auto now = std::make_shared<std::uint64_t>(1'700'000'000);
  LockoutGuard lockout(Lockout{}, [now] { return *now; });
  Fingerprint host_fp{}, controller_fp{};
  host_fp.fill(1);
  controller_fp.fill(2);
  HostPake host(StoredVerifier{verifier().clone()}, 7, 8, host_fp, controller_fp, lockout);
  ControllerPake controller(8, 7, controller_fp, host_fp);
  std::deque<ControlMessage> to_host, to_controller;

  auto take = [](std::deque<ControlMessage>& q, const PakeResult<AuthStep>& r) {
    if (r.ok()) {
      for (const auto& m : step_messages(r.value())) q.push_back(m);
    }
  };
  auto derive = [&] {
    while (auto job = controller.take_fixed_job()) {
      take(to_host, controller.fixed_finish(controller_fixed_derive_task(std::move(*job))));
    }
  };

  Input in{data, size};
  if (in.byte() & 1) take(to_controller, host.mark_started());
  take(to_host, controller.start_assisted());

  while (in.more()) {
    switch (in.byte() % 8) {
      case 0:  // genuine controller → host
        if (!to_host.empty()) {
          take(to_controller, host.handle(to_host.front()));
          to_host.pop_front();
        }
        break;
      case 1:  // host → controller, keeps the genuine flow going
        if (!to_controller.empty()) {
          take(to_host, controller.handle(to_controller.front()));
          to_controller.pop_front();
          derive();
        }
        break;
      case 2: {  // arbitrary text through the reader
        const std::size_t n = in.byte();
        std::string text;
        for (std::size_t k = 0; k < n && in.more(); ++k) text.push_back(static_cast<char>(in.byte()));
        auto parsed = protocol::parse_control_message(text);
        if (parsed) take(to_controller, host.handle(parsed.value()));
        break;
      }
      case 3: {  // a genuine message with one byte of its text changed
        if (to_host.empty()) break;
        std::string text = protocol::serialize_control_message(to_host.front());
        to_host.pop_front();
        const std::size_t at = (std::size_t{in.byte()} << 8 | in.byte()) % text.size();
        text[at] = static_cast<char>(in.byte());
        auto parsed = protocol::parse_control_message(text);
        if (parsed) take(to_controller, host.handle(parsed.value()));
        break;
      }
      case 4:
        take(to_controller, host.accept_local(AcceptedBy::LocalUser));
        break;
      case 5:
        take(to_controller, host.accept_local(AcceptedBy::Automatic));
        break;
      case 6:
        controller.set_fixed_password(in.byte() & 1 ? "senha correta do fuzz" : "senha errada do fuzz");
        derive();
        break;
      case 7:
        *now += std::uint64_t{in.byte()} * 60;
        break;
    }
  }
  return 0;
}
