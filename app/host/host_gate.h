// The host's authentication gate: nothing of the session is usable before the controller has
// proved, on "control", that it knows the assisted code shown to the local user or the fixed
// password. Every control message goes to the session's `HostPake` until it succeeds; on success
// the gate announces the session and starts video and input, in that order.
#pragma once

#include "app/host/host_context.h"

namespace ondix::app::host {

// Creates the authentication state bound to both DTLS fingerprints (once the peer's certificate
// was checked against the answer) and runs its first step.
rt::Task<EndCode> prepare_host_auth(HostContext& ctx);

// Acts on one authentication result: sends the replies, saves the lockout, asks the local user
// when needed, and on success starts the authenticated session.
rt::Task<EndCode> host_handshake(HostContext& ctx, pake::PakeResult<pake::AuthStep> step);

// Compares the peer's DTLS certificate with the answer's fingerprint once it can be decided.
// A mismatch ends the session before any video or input; `required` also ends it while the
// comparison cannot be made yet (the gate cannot bind the authentication to it).
EndCode check_peer_certificate(HostContext& ctx, bool required);

// Asks the local user, once per session, when the controller proved the assisted code and offers
// no fixed password. The answer arrives later through `ctx.local_answer`.
rt::Task<EndCode> request_local_accept(HostContext& ctx);

}  // namespace ondix::app::host
