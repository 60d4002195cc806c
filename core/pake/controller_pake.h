// The controller's per-session authentication state machine (side A). The controller speaks
// first: its assisted "pake.msg" carries a commitment to a secret nonce. It answers the host's
// two opening messages, reveals the nonce with its assisted confirmation and, once its user has
// typed the fixed password, runs one Argon2id derivation per fixed round off the asynchronous
// tasks (`controller_fixed_derive_task` on the blocking pool). It takes the host's "auth.result"
// ok only after verifying the host's confirmation of one slot.
//
// Not thread-safe: the owner serialises every call (the application's state-machine lock). The
// derivation works on a `FixedJob` that owns copies of what it needs and never touches the
// `ControllerPake`; its result re-enters through `fixed_finish`, tied to its attempt by the round.
// Secrets are zeroed on drop.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include <boost/asio/thread_pool.hpp>

#include "core/base/runtime.h"
#include "core/pake/argon2id.h"
#include "core/pake/auth_step.h"
#include "core/pake/exchange.h"

namespace ondix::pake {

// One fixed attempt, moved to the blocking pool.
struct FixedJob {
  SecretString password;
  protocol::Bytes host_message;
  protocol::Bytes salt;
  std::uint32_t round = 0;
  Argon2Params params{};
  DeviceId own_id = 0;
  DeviceId host_id = 0;
};

struct FixedDerived {
  SlotKeys keys;
  Spake2Message message{};
  std::uint32_t round = 0;
};
struct FixedFailed {
  PakeError error;
  std::uint32_t round = 0;
};
using FixedDerivation = std::variant<FixedDerived, FixedFailed>;

class ControllerPake {
 public:
  ControllerPake(DeviceId own_id, DeviceId host_id, const Fingerprint& controller_fp,
                 const Fingerprint& host_fp);
  ~ControllerPake();
  ControllerPake(ControllerPake&&) noexcept;
  ControllerPake& operator=(ControllerPake&&) noexcept;

  // Continue with the assisted "pake.msg" and its commitment; AlreadyStarted after the first.
  PakeResult<AuthStep> start_assisted();
  PakeResult<AuthStep> handle(const ControlMessage& message);
  // False (nothing stored) while an attempt runs or after the outcome; else replaces any
  // earlier password.
  bool set_fixed_password(std::string_view password);
  // A job when a password and a host round are both waiting and no attempt runs; consumes both.
  std::optional<FixedJob> take_fixed_job();
  PakeResult<AuthStep> fixed_finish(FixedDerivation result);

  // Assisted-state name, for tests and logs.
  std::string_view assisted_state_name() const;
  std::string_view fixed_state_name() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The 59-byte fixed-slot password for the typed text under the host's salt and params. A text
// under 12 characters still runs Argon2id (so bad parameters are reported alike) but yields a
// random verifier: the attempt cannot succeed and the host counts it as a wrong password.
// Any Argon2id error is InvalidFixedParams. Blocking.
PakeResult<SecretBytes> fixed_slot_password(std::string_view typed,
                                            std::span<const std::uint8_t> salt,
                                            const Argon2Params& params);

// Blocking (one Argon2id): run on the blocking pool. Must not touch the ControllerPake.
FixedDerivation controller_fixed_derive_task(FixedJob job);

// Runs the derivation on `pool` and resumes the caller on its own executor. Inline so that only
// the code that awaits it instantiates the coroutine. The job stays in this frame and the pool
// gets a lambda holding only a pointer: GCC 12 destroys the captures of a lambda temporary inside
// a co_await expression twice, which must not free anything.
inline rt::Task<FixedDerivation> run_fixed_derive(boost::asio::thread_pool& pool, FixedJob job) {
  FixedJob* owned = &job;
  FixedDerivation result = co_await rt::run_blocking(
      pool, [owned] { return controller_fixed_derive_task(std::move(*owned)); });
  co_return result;
}

inline ControllerPake controller_pake_new(DeviceId own_id, DeviceId host_id,
                                          const Fingerprint& controller_fp,
                                          const Fingerprint& host_fp) {
  return ControllerPake(own_id, host_id, controller_fp, host_fp);
}
inline PakeResult<AuthStep> controller_start_assisted(ControllerPake& p) {
  return p.start_assisted();
}
inline PakeResult<AuthStep> controller_pake_handle(ControllerPake& p, const ControlMessage& m) {
  return p.handle(m);
}
inline bool controller_set_fixed_password(ControllerPake& p, std::string_view pw) {
  return p.set_fixed_password(pw);
}
inline std::optional<FixedJob> controller_take_fixed_job(ControllerPake& p) {
  return p.take_fixed_job();
}
inline PakeResult<AuthStep> controller_fixed_finish(ControllerPake& p, FixedDerivation r) {
  return p.fixed_finish(std::move(r));
}

}  // namespace ondix::pake
