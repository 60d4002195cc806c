// The record behind the state-machine lock and the outbox vocabulary of its steps.
//
// `SessionState` is only touched by a step holding `AppState`'s state-machine lock. A step appends
// `SessionEffect` entries to an outbox in the order they must be carried out; the effect runner
// carries them out after the lock is released (session_runner.h). UI payloads are turned into
// JSON when they are appended.
#pragma once

#include "app/sessao/candidate_limit.h"
#include "app/sessao/vocab.h"
#include "core/base/channels.h"
#include "core/base/secret.h"
#include "core/pake/controller_pake.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ondix::app::sessao {

using signaling::ClientMessage;
using signaling::ServerMessage;
using signaling::SessionReady;

// A message for a running host session (consumed by the host session's task).
struct HostSignal {
  enum class Kind { Answer, Candidate, Stop };
  Kind kind = Kind::Stop;
  std::string sdp;         // Answer
  IceCandidate candidate;  // Candidate
};

// Sending end of a running host session's signal queue. `send` returns false when the signal was
// dropped: always once the host session has ended (the queue is closed), and for a candidate that
// finds the queue full. The answer and the stop are never dropped while the session runs.
class HostSignalSink {
 public:
  virtual ~HostSignalSink() = default;
  virtual bool send(HostSignal signal) = 0;
};

// Cancels a scheduled expiry; cancelling late is harmless (the expiry step re-checks the
// session ID).
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  virtual void cancel() = 0;
};

enum class LocalReply { Accepted, Refused, Expired };

struct PendingRequest {
  enum class Kind { Service, LocalAccept };
  Kind kind = Kind::Service;
  SessionId session_id;
  DeviceId de_id;
  std::string de_nome;  // already checked (checked_display_name); "" when refused
  std::optional<ContaSolicitante> conta;
  std::uint64_t expira_em = 0;
  std::shared_ptr<TimerHandle> timer;
  // LocalAccept: the waiting host session's reply channel. Dropping it unanswered closes it.
  std::optional<rt::OneShotSender<LocalReply>> reply;

  PedidoAcesso pedido() const { return {session_id, de_id, de_nome, expira_em, conta}; }
  void cancel_timer() {
    if (timer) timer->cancel();
  }
};

struct ControlledSession {
  SessionId session_id;
  DeviceId partner;
  std::optional<std::string> partner_name;  // checked; nullopt when refused
  std::optional<ContaSolicitante> conta;
  bool accepted_by_user = false;
  // The start-host-session effect was queued for this session: a repeated "session.ready"
  // must not start a second host session.
  bool host_start_queued = false;
  std::shared_ptr<HostSignalSink> host;  // published by the running host session
  std::optional<SessaoAtual> started;    // start information once announced as started
};

struct OutgoingCall {
  enum class Stage { Requested, Pending, Ready, Authenticating, Authenticated };
  DeviceId target;
  std::optional<SessionId> session_id;
  Stage stage = Stage::Requested;
  std::optional<std::vector<IceServer>> ice_servers;
  bool relay_only = false;
  std::optional<std::string> offer_sdp;
  bool offer_delivered = false;
  std::vector<std::optional<IceCandidateInit>> held_candidates;
  // The host's candidates taken for the page (held or delivered); the rest are dropped.
  CandidateLimit candidates;
  std::optional<std::string> answer_sdp;
  bool control_seen = false;
  // An authentication message of the host's reached this side: from then on the host may be
  // asking its user to accept, and a "timeout" end may be that user's silence.
  bool host_answered = false;
  std::optional<SecretString> pending_password;
  std::unique_ptr<pake::ControllerPake> pake;
  std::vector<protocol::ControlMessage> held_auth;
  bool job_running = false;
  std::uint64_t next_seq = 0;
  std::map<std::uint64_t, std::string> early;
  std::optional<std::string> verification_code;
  std::uint64_t start_time = 0;
  std::optional<TipoConexao> conexao;
};

// Never more than this many early control messages are held per call.
inline constexpr std::size_t kMaxEarlyControl = 256;
// A pending access request expires this long after it was recorded.
inline constexpr std::uint64_t kRequestExpiryMillis = 60000;

struct OwnIdentity {
  DeviceId device_id;
  std::string name;
};

struct SessionState {
  StatusServidor status;  // "conectando", no error, no next attempt
  std::optional<OwnIdentity> identity;
  std::optional<PendingRequest> pending;
  std::optional<OutgoingCall> call;
  std::optional<ControlledSession> controlled;
  // An update's install is past its last busy check and the program is about to end: every
  // incoming request is refused as busy.
  bool closing_for_update = false;
};

// --- Effects ---------------------------------------------------------------------------------

struct UiEvent {
  std::string name;
  Json payload;
};
struct ServiceMessage {
  ClientMessage message;
};
struct HostSignalEffect {
  std::shared_ptr<HostSignalSink> sink;
  HostSignal signal;
};
struct SetIndicator {
  bool on = false;
};
struct ReleaseIndicator {};
struct RecentRecord {
  SessionEvent event;
};
struct StartHostSession {
  SessionReady ready;
};
struct PasswordJob {
  pake::FixedJob job;
  SessionId session_id;
};

using SessionEffect = std::variant<UiEvent, ServiceMessage, HostSignalEffect, SetIndicator,
                                   ReleaseIndicator, RecentRecord, StartHostSession, PasswordJob>;
using Outbox = std::vector<SessionEffect>;

// Queueing operations: each appends zero or one entry (`emit_session_event` two) and never
// fails; a payload that cannot be written as JSON text is logged and not queued.
void emit_identity_event(Outbox& out, const IdentidadeUi& v);
void emit_server_event(Outbox& out, const StatusServidor& v);
void emit_request_event(Outbox& out, const PedidoAcesso& v);
void emit_request_ended_event(Outbox& out, const PedidoEncerrado& v);
void emit_ice_candidate_event(Outbox& out, const CandidatoWebrtc& v);
void emit_call_event(Outbox& out, const CallStage& v);
// The call's stage event at `etapa`.
CallStage stage_event(const OutgoingCall& c, CallStage::Etapa etapa);
void emit_session_event(Outbox& out, const SessionEvent& v);
void emit_webrtc_offer_event(Outbox& out, const OfertaWebrtc& v);
void emit_control_send_event(Outbox& out, const SessionId& id, const protocol::ControlMessage& m);
void emit_lockout_event(Outbox& out, const AvisoBloqueio& v);
void push_effect(Outbox& out, ClientMessage message);
void queue_session_end(Outbox& out, const SessionId& id, EndReason reason);

// Whether the outbox holds an `ox:chamada` "falhou" / an `ox:sessao` "encerrada".
bool outbox_has_failed_call(const Outbox& out);
bool outbox_has_session_ended(const Outbox& out);

}  // namespace ondix::app::sessao
