// The steps of the session state machine: pure functions from (locked `SessionState`, input) to
// (changed state, outbox). A step performs no I/O and never waits; what it needs from the rest
// of the application (clock, lockout, unattended-access settings, timers, file sessions) it asks
// through `StepEnv`. The caller holds the state-machine lock around the step and hands the outbox
// to the effect runner afterwards.
#pragma once

#include "app/sessao/session_state.h"

#include <functional>

namespace ondix::app::sessao {

class StepEnv {
 public:
  virtual ~StepEnv() = default;
  // Wall clock, milliseconds since 1970.
  virtual std::uint64_t now_millis() = 0;
  // Seconds the fixed password stays locked, when a lock is in force.
  virtual std::optional<std::uint64_t> lockout_remaining() = 0;
  // The unattended-access settings hold a verifier and authorise `from`.
  virtual bool auto_accept_allowed(DeviceId from) = 0;
  // Starts the 60-second expiry of the pending request `id` (it later runs `expire_request`).
  virtual std::shared_ptr<TimerHandle> start_expiry(const SessionId& id) = 0;
  // Hands a file or clipboard control message to the controller's file session of `id`;
  // false when there is none.
  virtual bool route_file_control(const SessionId& id, protocol::ControlMessage message) = 0;
};

// --- Shared steps ----------------------------------------------------------------------------

void handle_server_message(SessionState& s, StepEnv& env, const ServerMessage& m, Outbox& out);
// Stores `status`; false (nothing queued) when it equals the stored one. Leaving "online" runs
// `abort_on_server_loss`.
bool apply_server_status(SessionState& s, const StatusServidor& status, Outbox& out);
void finish_session(ControlledSession record, EndReason reason, Origem origin, Outbox& out);
void drop_failed_call(SessionState& s, const Outbox& out);
void abort_on_server_loss(SessionState& s, Outbox& out);
// The failure of the outgoing call: "session.end" when the session ID is known, `ox:chamada`
// "falhou", secrets wiped. The caller's `drop_failed_call` then discards the call.
void fail_call(OutgoingCall& call, const ErroChamada& erro, EndReason reason, Outbox& out);

// --- Outgoing call (controller) ----------------------------------------------------------------

struct ConnectDecision {
  std::optional<CommandError> refusal;  // answered at once, nothing queued
  bool send_request = false;            // a call was recorded: send "session.request"
};
// `client_held`: the application state holds a signaling client.
ConnectDecision connect_step(SessionState& s, DeviceId alvo, bool client_held, Outbox& out);
// After a failed "session.request": discards the call when it is still the same one.
void discard_unsent_call(SessionState& s, DeviceId alvo);
void cancel_call_step(SessionState& s, Outbox& out);
std::optional<CommandError> send_password_step(SessionState& s, std::string_view senha,
                                               Outbox& out);
// The Argon2id result (or the failure text of the blocking job) re-entering the state machine.
void argon2_result_step(SessionState& s, StepEnv& env, const SessionId& id,
                        std::variant<pake::FixedDerivation, std::string> result, Outbox& out);

// --- Access requests and ending (both sides) -----------------------------------------------------

struct AcceptDecision {
  std::optional<CommandError> refusal;
  bool send_accept = false;  // service request: send "session.accept" now
};
AcceptDecision accept_request_step(SessionState& s, const SessionId& id);
// After a failed "session.accept": removes the session record when it is still this session.
void undo_accept(SessionState& s, const SessionId& id);
// True when a service request was taken: send "session.reject" with the reason now.
bool refuse_request_step(SessionState& s, const SessionId& id, MotivoRecusa motivo);
void expire_request_step(SessionState& s, const SessionId& id, Outbox& out);
std::optional<CommandError> end_session_step(SessionState& s, const SessionId& id, Outbox& out);
EstadoUi snapshot(const SessionState& s);
bool session_busy(const SessionState& s);
// False when busy; otherwise sets `closing_for_update`, in the same step as the check.
bool hold_for_update_step(SessionState& s);

// --- Controller control path and WebRTC relay ----------------------------------------------------

std::optional<CommandError> control_received_step(SessionState& s, StepEnv& env,
                                                  const SessionId& id,
                                                  std::optional<std::uint64_t> seq,
                                                  std::string mensagem, Outbox& out);
void start_controller_auth(OutgoingCall& call, DeviceId own, std::uint64_t now_millis, Outbox& out);
void controller_authenticate(OutgoingCall& call, pake::PakeResult<pake::AuthStep> outcome,
                             std::uint64_t now_millis, Outbox& out);

std::optional<CommandError> webrtc_answer_step(SessionState& s, StepEnv& env, const SessionId& id,
                                               const SdpInit& resposta, Outbox& out);
std::optional<CommandError> webrtc_candidate_step(SessionState& s, const SessionId& id,
                                                  const std::optional<IceCandidateInit>& c,
                                                  Outbox& out);
std::optional<CommandError> webrtc_state_step(SessionState& s, StepEnv& env, const SessionId& id,
                                              EstadoWebrtc estado,
                                              std::optional<TipoConexao> conexao, Outbox& out);

// --- Host-session hooks (controlled side)
// ---------------------------------------------------------

void host_media_path_step(SessionState& s, const SessionId& id, TipoConexao conexao, Outbox& out);
void end_controlled_session_step(SessionState& s, const SessionId& id, EndReason reason,
                                 Origem origin, Outbox& out);
// The running host session publishes its queue; false when the session is not current.
bool attach_host_session_step(SessionState& s, const SessionId& id,
                              std::shared_ptr<HostSignalSink> sink);
// The host authenticated the controller: the session starts (`ox:sessao` "iniciada", indicator
// on). False when the session is not current or already started.
bool controlled_started_step(SessionState& s, const SessionId& id, std::uint16_t code,
                             std::optional<TipoConexao> conexao, std::uint64_t now_millis,
                             Outbox& out);
// A local-accept request of a running host session; false (reply dropped) when the session is
// not current or a request is already pending.
bool local_accept_request_step(SessionState& s, StepEnv& env, const SessionId& id,
                               rt::OneShotSender<LocalReply> reply, Outbox& out);

}  // namespace ondix::app::sessao
