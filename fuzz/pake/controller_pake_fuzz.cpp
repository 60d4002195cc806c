// Drives the controller's authentication state machine with hostile host messages: genuine ones
// from a real host, the same from a relaying host that sees other DTLS fingerprints (a man in the
// middle with the right verifier), genuine messages with one byte changed, and arbitrary text,
// interleaved with the host's local acceptance and the typing of right and wrong passwords.
//
// Checked after every step: the controller authenticates a slot only after the genuine host did
// so on the same slot, with the same session key. So the fixed slot never opens without the
// right password, the assisted slot never without the local user's acceptance, and nothing a
// relay or a forger says opens either. Both show the same code unless a changed or made-up
// message reached the controller: the host's nonce is not covered by its confirmation, so only
// the host itself (the channel is the DTLS endpoints' own) can make the codes differ.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include "core/base/log.h"
#include "core/pake/controller_pake.h"
#include "core/pake/host_pake.h"
#include "core/protocol/control_message.h"

using namespace ondix::pake;
namespace protocol = ondix::protocol;

namespace {

constexpr const char* kRight = "senha correta do fuzz";

const FixedVerifier& verifier() {
  static const FixedVerifier v = std::get<FixedVerifier>(create_fixed_verifier(kRight, {8, 1, 1}));
  return v;
}

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  bool more() const { return pos < size; }
  std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
};

struct HostSide {
  HostPake pake;
  std::deque<ControlMessage> to_controller;
  std::optional<PakeSlot> authenticated;
  Key32 key{};
  std::uint16_t code = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    ondix::log::install(ondix::log::Filter::parse_lenient("off"), false);
    return true;
  }();
  (void)quiet;

  Fingerprint host_fp{}, controller_fp{}, relay_fp{};
  host_fp.fill(1);
  controller_fp.fill(2);
  relay_fp.fill(3);
  LockoutGuard lockout(Lockout{}, [] { return std::uint64_t{1'700'000'000}; });
  // The genuine host sees the controller's fingerprint; the relay sees its own on both legs.
  HostSide genuine{
      HostPake(StoredVerifier{verifier().clone()}, 7, 8, host_fp, controller_fp, lockout),
      {},
      {},
      {},
      0};
  HostSide relay{HostPake(StoredVerifier{verifier().clone()}, 7, 8, relay_fp, relay_fp, lockout),
                 {},
                 {},
                 {},
                 0};
  ControllerPake controller(8, 7, controller_fp, host_fp);
  std::deque<ControlMessage> to_host;
  bool forged = false;  // a changed or made-up message reached the controller

  auto host_step = [](HostSide& h, const PakeResult<AuthStep>& r) {
    if (!r.ok()) return;
    if (const auto* a = std::get_if<Authenticated>(&r.value())) {
      h.authenticated = a->slot;
      h.key = a->session_key.clone();
      h.code = a->code;
    }
    for (const auto& m : step_messages(r.value())) h.to_controller.push_back(m);
  };
  auto controller_step = [&](const PakeResult<AuthStep>& r) {
    if (!r.ok()) return;
    if (const auto* a = std::get_if<Authenticated>(&r.value())) {
      if (genuine.authenticated != a->slot) __builtin_trap();
      if (std::memcmp(genuine.key.data(), a->session_key.data(), 32) != 0) __builtin_trap();
      if (!forged && genuine.code != a->code) __builtin_trap();
    }
    for (const auto& m : step_messages(r.value())) to_host.push_back(m);
  };
  auto derive = [&] {
    while (auto job = controller.take_fixed_job())
      controller_step(controller.fixed_finish(controller_fixed_derive_task(std::move(*job))));
  };
  auto feed = [&](const ControlMessage& m) {
    controller_step(controller.handle(m));
    derive();
  };

  Input in{data, size};
  host_step(genuine, genuine.pake.mark_started());
  host_step(relay, relay.pake.mark_started());
  controller_step(controller.start_assisted());

  while (in.more()) {
    switch (in.byte() % 9) {
      case 0:  // controller → both hosts (the relay forwards what it reads)
        if (!to_host.empty()) {
          host_step(genuine, genuine.pake.handle(to_host.front()));
          host_step(relay, relay.pake.handle(to_host.front()));
          to_host.pop_front();
        }
        break;
      case 1:  // genuine host → controller
        if (!genuine.to_controller.empty()) {
          feed(genuine.to_controller.front());
          genuine.to_controller.pop_front();
        }
        break;
      case 2:  // relaying host → controller
        if (!relay.to_controller.empty()) {
          feed(relay.to_controller.front());
          relay.to_controller.pop_front();
        }
        break;
      case 3: {  // arbitrary text through the reader
        const std::size_t n = in.byte();
        std::string text;
        for (std::size_t k = 0; k < n && in.more(); ++k)
          text.push_back(static_cast<char>(in.byte()));
        auto parsed = protocol::parse_control_message(text);
        if (parsed) {
          forged = true;
          feed(parsed.value());
        }
        break;
      }
      case 4: {  // a genuine host message with one byte of its text changed
        auto& q = (in.byte() & 1) ? relay.to_controller : genuine.to_controller;
        if (q.empty()) break;
        std::string text = protocol::serialize_control_message(q.front());
        q.pop_front();
        const std::size_t at = (std::size_t{in.byte()} << 8 | in.byte()) % text.size();
        text[at] = static_cast<char>(in.byte());
        auto parsed = protocol::parse_control_message(text);
        if (parsed) {
          forged = true;
          feed(parsed.value());
        }
        break;
      }
      case 5:  // the local user accepts on the genuine host (and on the relay's)
        host_step(genuine, genuine.pake.accept_local(AcceptedBy::LocalUser));
        host_step(relay, relay.pake.accept_local(AcceptedBy::LocalUser));
        break;
      case 6:
        controller.set_fixed_password((in.byte() & 1) ? kRight : "senha errada do fuzz");
        derive();
        break;
      case 7:  // a host message delivered twice
        if (!genuine.to_controller.empty()) feed(genuine.to_controller.front());
        break;
      case 8:  // one relayed message dropped
        if (!relay.to_controller.empty()) relay.to_controller.pop_front();
        break;
    }
  }
  return 0;
}
