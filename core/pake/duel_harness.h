// In-process duel between the host and the controller state machines for this folder's tests:
// every message goes through the wire codec, the controller's Argon2id runs inline, the clock
// is fake.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/pake/controller_pake.h"
#include "core/pake/host_pake.h"

namespace ondix::pake::testing {

struct FakeClock {
  std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1'700'000'000);
  Clock clock() const {
    return [n = now] { return *n; };
  }
};

inline Fingerprint make_fp(std::uint8_t seed) {
  Fingerprint f{};
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return f;
}

inline constexpr Argon2Params kFastParams{8, 1, 1};
inline constexpr DeviceId kHostId = 111222333;
inline constexpr DeviceId kControllerId = 444555666;

inline FixedVerifier make_verifier(std::string_view password, Argon2Params p = kFastParams) {
  return std::get<FixedVerifier>(create_fixed_verifier(password, p));
}

// One side's results, in order: a step or an error.
struct Outcome {
  std::vector<PakeResult<AuthStep>> steps;

  const PakeResult<AuthStep>& last() const { return steps.back(); }
  template <class T>
  const T* last_as() const {
    if (steps.empty() || !steps.back().ok()) return nullptr;
    return std::get_if<T>(&steps.back().value());
  }
  std::optional<PakeError> error() const {
    for (const auto& s : steps) {
      if (!s.ok()) return s.error();
    }
    return std::nullopt;
  }
  template <class T>
  const T* find() const {
    for (const auto& s : steps) {
      if (s.ok()) {
        if (const auto* t = std::get_if<T>(&s.value())) return t;
      }
    }
    return nullptr;
  }
};

class Duel {
 public:
  struct Options {
    VerifierChoice choice = DecoyVerifier{{}, kFastParams};
    // What each side believes the fingerprints are; a man in the middle makes them differ.
    Fingerprint host_fp = make_fp(1);
    Fingerprint controller_fp = make_fp(2);
    Fingerprint controller_sees_host_fp = make_fp(1);
    Fingerprint host_sees_controller_fp = make_fp(2);
    Lockout lockout{};
  };

  explicit Duel(Options o)
      : clock_(),
        lockout_(o.lockout, clock_.clock()),
        host_(std::move(o.choice), kHostId, kControllerId, o.host_fp, o.host_sees_controller_fp,
              lockout_),
        controller_(kControllerId, kHostId, o.controller_fp, o.controller_sees_host_fp) {}

  // Starts both sides and runs until no message is in flight.
  void start() {
    record_host(host_.mark_started());
    record_controller(controller_.start_assisted());
    run();
  }

  void type_password(std::string_view pw) {
    controller_.set_fixed_password(pw);
    maybe_derive();
    run();
  }

  void accept_local(AcceptedBy by) {
    record_host(host_.accept_local(by));
    run();
  }

  // Delivers queued messages until both queues are empty. Each message is written and read
  // back with the protocol codec, as on the wire.
  void run() {
    while (!to_host_.empty() || !to_controller_.empty()) {
      if (!to_host_.empty()) {
        auto m = wire(std::move(to_host_.front()));
        to_host_.pop_front();
        host_log_.push_back(m);
        record_host(host_.handle(m));
      } else {
        auto m = wire(std::move(to_controller_.front()));
        to_controller_.pop_front();
        controller_log_.push_back(m);
        record_controller(controller_.handle(m));
        maybe_derive();
      }
    }
  }

  void maybe_derive() {
    while (auto job = controller_.take_fixed_job()) {
      record_controller(controller_.fixed_finish(controller_fixed_derive_task(std::move(*job))));
    }
  }

  static ControlMessage wire(ControlMessage m) {
    const std::string text = protocol::serialize_control_message(m);
    auto back = protocol::parse_control_message_text(text);
    if (!back) throw std::runtime_error("codec: " + back.error().text() + " in " + text);
    return std::move(back.value());
  }

  HostPake& host() { return host_; }
  ControllerPake& controller() { return controller_; }
  LockoutGuard& lockout() { return lockout_; }
  FakeClock& clock() { return clock_; }
  const Outcome& host_outcome() const { return host_out_; }
  const Outcome& controller_outcome() const { return controller_out_; }
  // Messages as received by each side.
  const std::vector<ControlMessage>& host_received() const { return host_log_; }
  const std::vector<ControlMessage>& controller_received() const { return controller_log_; }

 private:
  void record_host(PakeResult<AuthStep> r) {
    if (r.ok()) {
      for (const auto& m : step_messages(r.value())) to_controller_.push_back(m);
    }
    host_out_.steps.push_back(std::move(r));
  }
  void record_controller(PakeResult<AuthStep> r) {
    if (r.ok()) {
      for (const auto& m : step_messages(r.value())) to_host_.push_back(m);
    }
    controller_out_.steps.push_back(std::move(r));
  }

  FakeClock clock_;
  LockoutGuard lockout_;
  HostPake host_;
  ControllerPake controller_;
  std::deque<ControlMessage> to_host_;
  std::deque<ControlMessage> to_controller_;
  std::vector<ControlMessage> host_log_;
  std::vector<ControlMessage> controller_log_;
  Outcome host_out_;
  Outcome controller_out_;
};

}  // namespace ondix::pake::testing
