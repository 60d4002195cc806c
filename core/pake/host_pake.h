// The host's per-session authentication state machine (side B). It never speaks first: it
// answers the controller's "pake.msg" and "pake.confirm" with the messages of the returned
// `AuthStep`. Two slots run at once: the assisted slot (public password, completed only by the
// local user's acceptance) and the fixed-password slot (the stored verifier, or a decoy that
// looks the same on the wire), whose confirmations go through the attempt lockout.
//
// Calling order: construct, optionally `accept_local` once (acceptance given before the control
// channel opened), `mark_started`, then `handle` per received authentication message in arrival
// order interleaved with `accept_local`, until a step returns Authenticated, Refused or an error.
// Not thread-safe: every call runs on the host session's task. Secrets are zeroed on drop.
#pragma once

#include <memory>
#include <variant>

#include "core/pake/argon2id.h"
#include "core/pake/auth_step.h"
#include "core/pake/exchange.h"
#include "core/pake/lockout.h"

namespace ondix::pake {

// The verifier the host authenticates the fixed slot against, chosen by the application.
struct StoredVerifier {
  FixedVerifier verifier;
};
// No usable verifier for this controller: a random one is drawn once at creation, under this
// salt and these params, so the peer cannot tell it from a real one.
struct DecoyVerifier {
  std::array<std::uint8_t, 16> salt{};
  Argon2Params params{};
};
using VerifierChoice = std::variant<StoredVerifier, DecoyVerifier>;

// Who accepted the request. Only the local user's acceptance completes the assisted slot: an
// automatic admission (unattended access) must never stand in for it, or the public assisted
// password would grant access without the fixed password.
enum class AcceptedBy { LocalUser, Automatic };

class HostPake {
 public:
  enum class State { New, Started, InProgress, Ended };

  HostPake(VerifierChoice choice, DeviceId host_id, DeviceId controller_id,
           const Fingerprint& host_fp, const Fingerprint& controller_fp, LockoutGuard lockout);
  ~HostPake();
  HostPake(HostPake&&) noexcept;
  HostPake& operator=(HostPake&&) noexcept;

  // New → Started, Continue with no messages; AlreadyStarted otherwise.
  PakeResult<AuthStep> mark_started();
  PakeResult<AuthStep> handle(const ControlMessage& message);
  // AlreadyEnded once ended. `Automatic` changes nothing and returns Continue.
  PakeResult<AuthStep> accept_local(AcceptedBy by);

  State state() const;
  bool locally_accepted() const;
  // The controller proved the assisted slot (its confirmation and nonce checked).
  bool controller_confirmed() const;
  // The controller's fixed "pake.msg" for the current round has been taken.
  bool fixed_keys_pending() const;
  std::uint32_t fixed_round() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondix::pake

namespace ondix::pake {

inline HostPake host_pake_new(VerifierChoice choice, DeviceId host_id, DeviceId controller_id,
                              const Fingerprint& host_fp, const Fingerprint& controller_fp,
                              LockoutGuard lockout) {
  return HostPake(std::move(choice), host_id, controller_id, host_fp, controller_fp,
                  std::move(lockout));
}
inline PakeResult<AuthStep> host_pake_mark_started(HostPake& p) { return p.mark_started(); }
inline PakeResult<AuthStep> host_pake_handle(HostPake& p, const ControlMessage& m) {
  return p.handle(m);
}
inline PakeResult<AuthStep> host_pake_accept_local(HostPake& p, AcceptedBy by) {
  return p.accept_local(by);
}

}  // namespace ondix::pake
