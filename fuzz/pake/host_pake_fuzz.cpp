// Drives the host's authentication state machine with a mix of genuine controller messages,
// mutated ones and arbitrary text, interleaved with local acceptances and password attempts.
// Genuine messages come from a real controller so the fuzzer reaches the deep states (valid
// points, MACs, rounds) that random bytes never would.
//
// Checked after every step: the host authenticates the fixed slot only after the controller was
// given the right password, and the assisted slot only after the local user accepted; each step
// moves the lock record by at most one rule of the lockout (nothing while locked, one more
// failure, a lock after the fifth, a success clearing the failures, an old series forgotten).
#include <algorithm>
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

// One step of the lockout from `b` to `a` at time `now`, or no change.
bool lockout_step_allowed(const Lockout& b, const Lockout& a, std::uint64_t now) {
  if (a == b) return true;
  if (b.locked_until && now < *b.locked_until) return false;  // nothing moves while locked
  Lockout base = b;  // a series forgotten a day after its last lock ended
  if (b.locked_until && now >= *b.locked_until + kLockMemorySecs) {
    base.lock_count = 0;
    base.locked_until.reset();
  }
  Lockout success = base;
  success.consecutive_failures = 0;
  if (a == success || a == base) return true;
  Lockout failure = base;
  if (base.consecutive_failures + 1 < kLockoutAttempts) {
    failure.consecutive_failures = base.consecutive_failures + 1;
  } else {
    const std::uint32_t shift = std::min(base.lock_count, kMaxLockShift);
    failure.consecutive_failures = 0;
    failure.lock_count = base.lock_count + 1;
    failure.locked_until = now + std::min(kFirstLockSecs << shift, kMaxLockSecs);
  }
  return a == failure;
}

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

  bool right_password_given = false;
  bool local_user_accepted = false;
  // Every result of the host passes through here before its messages go out.
  auto host_step = [&](const PakeResult<AuthStep>& r) {
    if (r.ok()) {
      if (const auto* a = std::get_if<Authenticated>(&r.value())) {
        if (a->slot == PakeSlot::Fixed && !right_password_given) __builtin_trap();
        if (a->slot == PakeSlot::Assisted && !local_user_accepted) __builtin_trap();
      }
    }
    take(to_controller, r);
  };

  Input in{data, size};
  if (in.byte() & 1) host_step(host.mark_started());
  take(to_host, controller.start_assisted());

  while (in.more()) {
    const Lockout before = lockout.snapshot();
    const std::uint64_t at = *now;
    switch (in.byte() % 8) {
      case 0:  // genuine controller → host
        if (!to_host.empty()) {
          host_step(host.handle(to_host.front()));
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
        for (std::size_t k = 0; k < n && in.more(); ++k)
          text.push_back(static_cast<char>(in.byte()));
        auto parsed = protocol::parse_control_message(text);
        if (parsed) host_step(host.handle(parsed.value()));
        break;
      }
      case 3: {  // a genuine message with one byte of its text changed
        if (to_host.empty()) break;
        std::string text = protocol::serialize_control_message(to_host.front());
        to_host.pop_front();
        const std::size_t at = (std::size_t{in.byte()} << 8 | in.byte()) % text.size();
        text[at] = static_cast<char>(in.byte());
        auto parsed = protocol::parse_control_message(text);
        if (parsed) host_step(host.handle(parsed.value()));
        break;
      }
      case 4:
        local_user_accepted = true;
        host_step(host.accept_local(AcceptedBy::LocalUser));
        break;
      case 5:
        host_step(host.accept_local(AcceptedBy::Automatic));
        break;
      case 6:
        if (in.byte() & 1) {
          right_password_given = true;
          controller.set_fixed_password("senha correta do fuzz");
        } else {
          controller.set_fixed_password("senha errada do fuzz");
        }
        derive();
        break;
      case 7:
        *now += std::uint64_t{in.byte()} * 60;
        break;
    }
    if (!lockout_step_allowed(before, lockout.snapshot(), at)) __builtin_trap();
  }
  return 0;
}
