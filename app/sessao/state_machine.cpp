/*
 * Advances one shared SessionState for server messages, user commands and host-session events, and
 * queues the consequences (signals, UI events, indicator changes) in an Outbox. Three slots steer
 * it: the outgoing call, the unanswered request and the controlled session, matched by session ID.
 * An incoming request waits in the pending slot, becomes the controlled record on acceptance, gets
 * its host queue after session.ready, and counts as started once the controller is authenticated.
 * Endings first move the record out of its slot, then queue effects from the local copy. A failed
 * call instead stays in its slot until drop_failed_call runs on the same outbox.
 */
#include "app/sessao/state_machine.h"

#include "core/base/log.h"

#include <limits>

namespace ondix::app::sessao {
namespace {

using Stage = OutgoingCall::Stage;
using Etapa = CallStage::Etapa;

spdlog::logger& state_machine_log() {
  // The static reference makes the logger lookup happen once, on first use.
  static auto& l = log::get("ondix_viewer::app::estado");
  return l;
}

// False while the call has no session ID yet, and again after fail_call has cleared it, so
// messages carrying an ID cannot reach a call in either state.
bool call_matches(const SessionState& s, const SessionId& id) {
  return s.call && s.call->session_id && *s.call->session_id == id;
}

// Fills just the ID and role of the session; its remaining fields keep their defaults.
SessionEvent ended_event(const SessionId& id, SessionRole papel, EndReason motivo, Origem origem) {
  SessionEvent e;
  e.tipo = SessionEvent::Tipo::Encerrada;
  e.sessao.session_id = id;
  e.sessao.papel = papel;
  e.motivo = motivo;
  e.origem = origem;
  return e;
}

// Called from both on_ready and on_sdp because the ICE servers and the offer may arrive in either
// order. Whichever comes second completes the set and triggers the event; the earlier call returns
// with nothing queued. The delivered flag limits this to one offer per call.
void deliver_offer(OutgoingCall& c, Outbox& out) {
  if (!c.session_id || !c.offer_sdp || !c.ice_servers || c.offer_delivered) return;
  emit_webrtc_offer_event(out, OfertaWebrtc{*c.session_id, SdpInit{TipoSdp::Offer, *c.offer_sdp},
                                            *c.ice_servers, c.relay_only});
  // From here on on_ice emits candidates directly. The ones held so far follow the offer in
  // arrival order, so the receiver of these events sees no candidate before the offer it belongs
  // to.
  c.offer_delivered = true;
  auto held = std::move(c.held_candidates);
  // A move alone does not promise an empty source, so the member is cleared explicitly.
  c.held_candidates.clear();
  for (auto& cand : held) emit_ice_candidate_event(out, CandidatoWebrtc{*c.session_id, cand});
}

ControlledSession new_controlled(const SessionId& id, DeviceId partner,
                                 std::optional<std::string> name,
                                 std::optional<ContaSolicitante> conta, bool by_user) {
  ControlledSession cs;
  cs.session_id = id;
  cs.partner = partner;
  cs.partner_name = std::move(name);
  cs.conta = std::move(conta);
  // False when on_incoming accepts through unattended access, true when accept_request_step
  // answers a request.
  cs.accepted_by_user = by_user;
  return cs;
}

bool blank(std::string_view text) {
  auto t = trim_unicode(text);
  // A missing result from the trim counts as blank, just like an empty one.
  return !t || t->empty();
}

// The call has no session ID at this point, so the target is what ties the reply to it. A reply
// that finds no such call, for example because the call is gone or already has an ID, is ended
// with Cancelled so the session is not left open on the server.
void on_pending(SessionState& s, const signaling::SessionPending& m, Outbox& out) {
  if (s.call && !s.call->session_id && s.call->target == m.target_id) {
    s.call->session_id = m.session_id;
    s.call->stage = Stage::Pending;
    emit_call_event(out, stage_event(*s.call, Etapa::AguardandoAceite));
    return;
  }
  queue_session_end(out, m.session_id, EndReason::Cancelled);
}

void on_incoming(SessionState& s, StepEnv& env, const signaling::SessionIncoming& m, Outbox& out) {
  // One session at a time: any occupied slot, or a hold for an update, turns the request away as
  // busy without telling the UI.
  if (s.call || s.pending || s.controlled || s.closing_for_update) {
    state_machine_log().info("pedido recusado automaticamente: ocupado session_id={}",
                             session_id_text(m.session_id));
    push_effect(out, signaling::SessionReject{m.session_id, RejectReason::Busy});
    return;
  }
  // A lockout disables automatic acceptance even for an authorised partner. The request is not
  // rejected, though: it falls through to the prompt below.
  auto locked = env.lockout_remaining();
  std::optional<ContaSolicitante> conta;
  if (m.from_account) conta = build_partner_info(*m.from_account);
  auto checked_name = checked_display_name(m.from_name);
  if (!locked && env.auto_accept_allowed(m.from_id)) {
    state_machine_log().info("pedido aceito pelo acesso não assistido session_id={} de={}",
                             session_id_text(m.session_id), m.from_id.value);
    // The record is stored before the accept is queued, because on_ready starts a host session
    // only if it finds a matching controlled record.
    s.controlled = new_controlled(m.session_id, m.from_id, checked_name, conta, false);
    push_effect(out, signaling::SessionAccept{m.session_id, true});
    return;
  }
  std::uint64_t now = env.now_millis();
  // Saturating addition: the test subtracts from the maximum so that it cannot overflow itself. If
  // the range ended at 255 and the expiry were 60, a clock of 200 would exceed 195 and give 255,
  // while 100 would give 160.
  std::uint64_t expira = now > std::numeric_limits<std::uint64_t>::max() - kRequestExpiryMillis
                             ? std::numeric_limits<std::uint64_t>::max()
                             : now + kRequestExpiryMillis;
  state_machine_log().info("pedido de acesso recebido session_id={} de={} conta_verificada={}",
                           session_id_text(m.session_id), m.from_id.value, conta.has_value());
  PendingRequest req;
  req.kind = PendingRequest::Kind::Service;
  req.session_id = m.session_id;
  req.de_id = m.from_id;
  // An empty string stands for "no name" here; accept_request_step turns it back into an absent
  // value.
  req.de_nome = checked_name.value_or("");
  req.conta = std::move(conta);
  req.expira_em = expira;
  // The timer is bound to the session ID. Steps that take the request out of its slot before
  // expiry cancel it.
  req.timer = env.start_expiry(m.session_id);
  // The event is built from req before req is moved into the state on the next line.
  emit_request_event(out, req.pedido());
  s.pending = std::move(req);
}

void on_ready(SessionState& s, const SessionReady& m, Outbox& out) {
  if (m.role == SessionRole::Controller) {
    if (!call_matches(s, m.session_id)) {
      state_machine_log().debug("session.ready sem chamada session_id={}",
                                session_id_text(m.session_id));
      queue_session_end(out, m.session_id, EndReason::Cancelled);
      return;
    }
    auto& c = *s.call;
    // The peer must be the partner that was dialled. A mismatch fails the call, which ends the
    // session on the server and reports a connection error.
    if (c.target != m.peer_id) {
      state_machine_log().warn("session.ready com parceiro inesperado session_id={}",
                               session_id_text(m.session_id));
      fail_call(c, ErroChamada::conexao(), EndReason::ConnectionFailed, out);
      return;
    }
    // Storing the servers is what unlocks deliver_offer below; if the offer came earlier it goes
    // out now, otherwise on_sdp sends it later.
    c.ice_servers = m.ice_servers;
    c.relay_only = m.relay_only;
    c.stage = Stage::Ready;
    emit_call_event(out, stage_event(c, Etapa::Conectando));
    deliver_offer(c, out);
    return;
  }
  auto& cs = s.controlled;
  // Starting a host takes a known own identity plus an accepted record with the same session and
  // the same partner. Anything else ends the session with Cancelled.
  if (cs && s.identity && cs->session_id == m.session_id && cs->partner == m.peer_id) {
    // A repeated session.ready must not start a second host for the same session. It is ignored
    // rather than ended, so the first host keeps running.
    if (cs->host_start_queued) {
      state_machine_log().warn("session.ready repetido; sessão do host já iniciada session_id={}",
                               session_id_text(m.session_id));
      return;
    }
    cs->host_start_queued = true;
    out.push_back(StartHostSession{m});
    return;
  }
  state_machine_log().warn("session.ready (controlado) sem pedido aceito session_id={}",
                           session_id_text(m.session_id));
  queue_session_end(out, m.session_id, EndReason::Cancelled);
}

// The roles are fixed: as controller this side takes an offer from the host, as controlled side it
// takes an answer from the controller. Other SDP for a known session is logged and dropped; for an
// unknown session it is ignored silently.
void on_sdp(SessionState& s, const signaling::SignalSdp& m, Outbox& out) {
  if (call_matches(s, m.session_id)) {
    auto& c = *s.call;
    // A second offer is dropped because the first may already have been delivered.
    if (m.sdp_type == signaling::SdpType::Answer || c.offer_sdp) {
      state_machine_log().warn("SDP inesperado do host tipo={}", signaling::to_string(m.sdp_type));
      return;
    }
    state_machine_log().debug("oferta SDP do host len={}", m.sdp.size());
    c.offer_sdp = m.sdp;
    deliver_offer(c, out);
    return;
  }
  if (s.controlled && s.controlled->session_id == m.session_id) {
    // Until attach_host_session_step has stored a sink there is nobody to forward an answer to, so
    // it ends up in the warning branch.
    if (m.sdp_type == signaling::SdpType::Answer && s.controlled->host) {
      out.push_back(HostSignalEffect{s.controlled->host, {HostSignal::Kind::Answer, m.sdp, {}}});
    } else {
      state_machine_log().warn("SDP inesperado do controlador tipo={}",
                               signaling::to_string(m.sdp_type));
    }
  }
}

void on_ice(SessionState& s, const signaling::SignalIce& m, Outbox& out) {
  if (call_matches(s, m.session_id)) {
    auto& c = *s.call;
    std::optional<IceCandidateInit> cand;
    // A blank candidate is passed on as an absent value.
    if (!blank(m.candidate.candidate)) cand = m.candidate;
    IceCandidateInit key;  // every blank candidate is the one end-of-candidates marker
    // The limiter sees candidates before they are held or emitted, so it bounds the held list too.
    // The first excess candidate is logged and later ones are dropped silently, which keeps a
    // flood out of the log.
    switch (c.candidates.take(cand ? *cand : key)) {
      case CandidateLimit::Verdict::Taken:
        break;
      case CandidateLimit::Verdict::FirstExcess:
        state_machine_log().warn(
            "candidatos ICE do host acima do limite; os demais são descartados "
            "session_id={} limite={}",
            session_id_text(m.session_id), kMaxRemoteCandidates);
        return;
      case CandidateLimit::Verdict::Duplicate:
      case CandidateLimit::Verdict::Excess:
        return;
    }
    // Before the offer is delivered candidates wait in the call; deliver_offer flushes them.
    if (c.offer_delivered)
      emit_ice_candidate_event(out, CandidatoWebrtc{m.session_id, std::move(cand)});
    else
      c.held_candidates.push_back(std::move(cand));
    return;
  }
  // On the controlled side candidates go to the host unchanged, blank ones included. Without an
  // attached host they are dropped.
  if (s.controlled && s.controlled->session_id == m.session_id && s.controlled->host)
    out.push_back(
        HostSignalEffect{s.controlled->host, {HostSignal::Kind::Candidate, {}, m.candidate}});
}

// Why a call ended before its session started, as its user is told. Once the host had accepted
// ("session.ready"), a "timeout" means that the peers never got through the authentication — the
// host's bound on it — unless the host had answered and may have been waiting for its user; and a
// "connection_failed" is not the partner's doing either. Both are a connection that could not be
// made, not a request nobody answered nor a partner who ended.
ErroChamada early_end_error(const OutgoingCall& c, EndReason reason) {
  // For example, a Timeout in stage Pending is reported as an ended request. In stage Ready it
  // becomes a connection error, unless host_answered is set, in which case it is again reported as
  // ended.
  const bool accepted = c.stage == Stage::Ready || c.stage == Stage::Authenticating;
  if (accepted &&
      (reason == EndReason::ConnectionFailed || (reason == EndReason::Timeout && !c.host_answered)))
    return ErroChamada::conexao();
  return ErroChamada::encerrada(reason);
}

// No session.end is queued in reply, since the server already reported this end. An outgoing call
// returns early, but the pending and controlled checks both run: a local-accept request shares its
// ID with the controlled session, and one message must clear both.
void on_end(SessionState& s, const signaling::SessionEnd& m, Outbox& out) {
  if (call_matches(s, m.session_id)) {
    auto c = std::move(*s.call);
    s.call.reset();
    state_machine_log().info("sessão encerrada pelo parceiro session_id={} motivo={}",
                             session_id_text(m.session_id), signaling::to_string(m.reason));
    // An authenticated call is a session to the UI and gets a session event; an earlier stage is
    // reported as a failed call.
    if (c.stage == Stage::Authenticated) {
      emit_session_event(
          out, ended_event(m.session_id, SessionRole::Controller, m.reason, Origem::Remoto));
    } else {
      auto st = stage_event(c, Etapa::Falhou);
      st.erro = early_end_error(c, m.reason);
      emit_call_event(out, st);
    }
    return;
  }
  if (s.pending && s.pending->session_id == m.session_id) {
    auto req = std::move(*s.pending);
    s.pending.reset();
    // Keeps the expiry from firing for a request that is gone. A local-accept reply sender is
    // destroyed with req, without a value being sent.
    req.cancel_timer();
    emit_request_ended_event(out, PedidoEncerrado{m.session_id, m.reason});
  }
  if (s.controlled && s.controlled->session_id == m.session_id) {
    auto rec = std::move(*s.controlled);
    s.controlled.reset();
    state_machine_log().info("sessão controlada encerrada pelo parceiro session_id={} motivo={}",
                             session_id_text(m.session_id), signaling::to_string(m.reason));
    finish_session(std::move(rec), m.reason, Origem::Remoto, out);
  }
}

void on_error(SessionState& s, const signaling::SessionError& m, Outbox& out) {
  bool belongs = false;
  if (s.call) {
    // An error without an ID can belong only to a call still waiting for its ID. One with an ID
    // must match exactly, and no longer fails the call once it is authenticated.
    if (!m.session_id && !s.call->session_id) belongs = true;
    if (m.session_id && s.call->session_id && *m.session_id == *s.call->session_id &&
        s.call->stage != Stage::Authenticated)
      belongs = true;
  }
  if (belongs) {
    state_machine_log().info("pedido de sessão recusado pelo servidor codigo={}",
                             signaling::to_string(m.code));
    auto st = stage_event(*s.call, Etapa::Falhou);
    st.erro = ErroChamada::sessao(m.code);
    // The call remains in its slot here; the failure event just queued is what makes
    // drop_failed_call remove it. No session.end is sent.
    emit_call_event(out, st);
    return;
  }
  state_machine_log().debug("session.error sem chamada correspondente session_id={} codigo={}",
                            m.session_id ? session_id_text(*m.session_id) : std::string("-"),
                            signaling::to_string(m.code));
}

}  // namespace

// Dispatches on the message type at compile time. A variant type not listed falls through without
// effect and without a compile error, so a newly added message needs its own branch. Run
// drop_failed_call on the same outbox afterwards, since on_ready and on_error may have failed the
// call.
void handle_server_message(SessionState& s, StepEnv& env, const ServerMessage& m, Outbox& out) {
  std::visit(
      [&](const auto& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, signaling::SessionPending>)
          on_pending(s, msg, out);
        else if constexpr (std::is_same_v<T, signaling::SessionIncoming>)
          on_incoming(s, env, msg, out);
        else if constexpr (std::is_same_v<T, SessionReady>)
          on_ready(s, msg, out);
        else if constexpr (std::is_same_v<T, signaling::SignalSdp>)
          on_sdp(s, msg, out);
        else if constexpr (std::is_same_v<T, signaling::SignalIce>)
          on_ice(s, msg, out);
        else if constexpr (std::is_same_v<T, signaling::SessionEnd>)
          on_end(s, msg, out);
        else if constexpr (std::is_same_v<T, signaling::SessionError>)
          on_error(s, msg, out);
        // auth.challenge, auth.ok, auth.error belong to the signaling client's login.
      },
      m);
}

bool apply_server_status(SessionState& s, const StatusServidor& status, Outbox& out) {
  if (s.status == status) return false;
  // Read before the status is overwritten. Only leaving Online aborts sessions; a change between
  // two other phases, or of another field while still online, just emits the event.
  bool was_online = s.status.fase == FaseServidor::Online;
  s.status = status;
  emit_server_event(out, status);
  if (was_online && status.fase != FaseServidor::Online) abort_on_server_loss(s, out);
  return true;
}

// Takes the record by value, already removed from the state. The host is told to stop even if the
// session never started, whereas the session event and the indicator change are queued only when
// controlled_started_step had announced it.
void finish_session(ControlledSession record, EndReason reason, Origem origin, Outbox& out) {
  if (record.host) out.push_back(HostSignalEffect{record.host, {HostSignal::Kind::Stop, {}, {}}});
  if (record.started) {
    emit_session_event(out,
                       ended_event(record.session_id, SessionRole::Controlled, reason, origin));
    // The indicator is switched off at once for a local end; a remote end queues a release
    // instead.
    if (origin == Origem::Local)
      out.push_back(SetIndicator{false});
    else
      out.push_back(ReleaseIndicator{});
  }
}

// Failure is read from the queued events rather than from the call. Discarding it in this separate
// step lets fail_call and its callers keep using their reference to the call until they return.
void drop_failed_call(SessionState& s, const Outbox& out) {
  if (outbox_has_failed_call(out)) s.call.reset();
}

// Empties all three slots without queueing session.end, as the server connection is gone. Running
// sessions end as well, not just requests in progress, and are reported as a remote disconnect.
void abort_on_server_loss(SessionState& s, Outbox& out) {
  if (s.call) {
    auto c = std::move(*s.call);
    s.call.reset();
    if (c.stage == Stage::Authenticated && c.session_id) {
      emit_session_event(out, ended_event(*c.session_id, SessionRole::Controller,
                                          EndReason::PeerDisconnected, Origem::Remoto));
    } else {
      auto st = stage_event(c, Etapa::Falhou);
      st.erro = ErroChamada::servidor_offline();
      emit_call_event(out, st);
    }
  }
  if (s.pending) {
    auto req = std::move(*s.pending);
    s.pending.reset();
    req.cancel_timer();
    emit_request_ended_event(out, PedidoEncerrado{req.session_id, EndReason::PeerDisconnected});
  }
  if (s.controlled) {
    auto rec = std::move(*s.controlled);
    s.controlled.reset();
    finish_session(std::move(rec), EndReason::PeerDisconnected, Origem::Remoto, out);
  }
}

void fail_call(OutgoingCall& call, const ErroChamada& erro, EndReason reason, Outbox& out) {
  // The ID is needed here and must be used before it is cleared below. A call that has none yet
  // has nothing to end on the server.
  if (call.session_id) queue_session_end(out, *call.session_id, reason);
  auto st = stage_event(call, Etapa::Falhou);
  st.erro = erro;
  emit_call_event(out, st);
  call.pake.reset();
  call.pending_password.reset();
  // Without its ID the call stops matching further messages, even before it is discarded.
  call.session_id.reset();
  call.held_auth.clear();
}

// --- Access requests and ending ----------------------------------------------------------------

AcceptDecision accept_request_step(SessionState& s, const SessionId& id) {
  // Both request kinds leave the slot here but continue differently. A local-accept request
  // already has its controlled record, so answering the waiting host is enough. A service request
  // creates the record now and asks the caller to send session.accept.
  if (!s.pending || s.pending->session_id != id)
    return {CommandError{CodigoErro::SessaoInexistente, std::nullopt}, false};
  auto req = std::move(*s.pending);
  s.pending.reset();
  req.cancel_timer();
  if (req.kind == PendingRequest::Kind::LocalAccept) {
    state_machine_log().info("pedido aceito depois da conexão session_id={}", session_id_text(id));
    if (req.reply) req.reply->send(LocalReply::Accepted);
    return {};
  }
  // Recorded before the caller sends the accept, so the session.ready that follows finds it;
  // undo_accept takes it back if sending fails.
  s.controlled = new_controlled(
      id, req.de_id, req.de_nome.empty() ? std::nullopt : std::optional<std::string>(req.de_nome),
      req.conta, true);
  state_machine_log().info("pedido aceito session_id={}", session_id_text(id));
  return {std::nullopt, true};
}

void undo_accept(SessionState& s, const SessionId& id) {
  if (s.controlled && s.controlled->session_id == id) s.controlled.reset();
}

bool refuse_request_step(SessionState& s, const SessionId& id, MotivoRecusa motivo) {
  if (!s.pending || s.pending->session_id != id) return false;
  auto req = std::move(*s.pending);
  s.pending.reset();
  req.cancel_timer();
  if (req.kind == PendingRequest::Kind::LocalAccept) {
    state_machine_log().info("pedido recusado depois da conexão session_id={} motivo={}",
                             session_id_text(id), to_string(motivo));
    if (req.reply) req.reply->send(LocalReply::Refused);
    // False covers two cases: no matching request, and a local-accept request whose refusal has
    // just gone to the host through its reply. In neither is there a session.reject to send.
    return false;
  }
  state_machine_log().info("pedido recusado session_id={} motivo={}", session_id_text(id),
                           to_string(motivo));
  return true;
}

void expire_request_step(SessionState& s, const SessionId& id, Outbox& out) {
  // A timer that fires after the request was answered or replaced finds another ID or an empty
  // slot and does nothing.
  if (!s.pending || s.pending->session_id != id) return;
  auto req = std::move(*s.pending);
  // The timer is not cancelled here, as its firing is what leads to this step. Unlike accepting or
  // refusing, expiry queues an event, because no user command caused it.
  s.pending.reset();
  state_machine_log().info("pedido expirou sem resposta session_id={}", session_id_text(id));
  if (req.kind == PendingRequest::Kind::LocalAccept) {
    if (req.reply) req.reply->send(LocalReply::Expired);
  } else {
    push_effect(out, signaling::SessionReject{id, RejectReason::Timeout});
  }
  emit_request_ended_event(out, PedidoEncerrado{id, EndReason::Timeout});
}

std::optional<CommandError> end_session_step(SessionState& s, const SessionId& id, Outbox& out) {
  // As controller, the UI gets an ended event only for an authenticated session. Ending an earlier
  // stage just queues the session.end.
  if (call_matches(s, id)) {
    auto c = std::move(*s.call);
    s.call.reset();
    queue_session_end(out, id, EndReason::UserEnded);
    if (c.stage == Stage::Authenticated)
      emit_session_event(
          out, ended_event(id, SessionRole::Controller, EndReason::UserEnded, Origem::Local));
  } else if (s.controlled && s.controlled->session_id == id) {
    auto rec = std::move(*s.controlled);
    s.controlled.reset();
    // A local-accept request still open for this session is withdrawn together with it, otherwise
    // its prompt would outlive the session.
    if (s.pending && s.pending->session_id == id) {
      auto req = std::move(*s.pending);
      s.pending.reset();
      req.cancel_timer();
      emit_request_ended_event(out, PedidoEncerrado{id, EndReason::UserEnded});
    }
    queue_session_end(out, id, EndReason::UserEnded);
    finish_session(std::move(rec), EndReason::UserEnded, Origem::Local, out);
  } else {
    return CommandError{CodigoErro::SessaoInexistente, std::nullopt};
  }
  state_machine_log().info("sessão encerrada localmente session_id={}", session_id_text(id));
  return std::nullopt;
}

EstadoUi snapshot(const SessionState& s) {
  EstadoUi e;
  e.servidor = s.status;
  if (s.identity) e.identidade = IdentidadeUi{s.identity->device_id, s.identity->name};
  if (s.pending) e.pedido = s.pending->pedido();
  // A session is reported only once it is running: an authenticated call, or a controlled session
  // with its started data. Calls and accepts still in progress leave the field unset.
  if (s.call && s.call->stage == Stage::Authenticated && s.call->session_id) {
    const auto& c = *s.call;
    e.sessao = SessaoAtual{*c.session_id,
                           SessionRole::Controller,
                           Parceiro{c.target, std::nullopt},
                           c.start_time,
                           c.conexao,
                           c.verification_code.value_or("")};
  } else if (s.controlled && s.controlled->started) {
    e.sessao = *s.controlled->started;
  }
  return e;
}

// Does not look at closing_for_update; on_incoming tests that flag separately.
bool session_busy(const SessionState& s) {
  return s.call.has_value() || s.pending.has_value() || s.controlled.has_value();
}

bool hold_for_update_step(SessionState& s) {
  if (session_busy(s)) return false;
  // From now on on_incoming rejects new requests as busy.
  s.closing_for_update = true;
  return true;
}

// --- Host-session hooks -------------------------------------------------------------------------

void host_media_path_step(SessionState& s, const SessionId& id, TipoConexao conexao, Outbox& out) {
  auto& cs = s.controlled;
  // Changes before the start are ignored, since the start event carries its own connection type,
  // and a repeat of the same type queues nothing.
  if (!cs || cs->session_id != id || !cs->started || cs->started->conexao == conexao) return;
  cs->started->conexao = conexao;
  SessionEvent e;
  e.tipo = SessionEvent::Tipo::Conexao;
  e.sessao.session_id = id;
  e.conexao = conexao;
  emit_session_event(out, e);
}

// Counterpart of end_session_step for the controlled side, with reason and origin chosen by the
// caller. The origin also decides how finish_session treats the indicator.
void end_controlled_session_step(SessionState& s, const SessionId& id, EndReason reason,
                                 Origem origin, Outbox& out) {
  if (!s.controlled || s.controlled->session_id != id) return;
  auto rec = std::move(*s.controlled);
  s.controlled.reset();
  state_machine_log().info("encerrando sessão controlada session_id={} motivo={}",
                           session_id_text(id), signaling::to_string(reason));
  if (s.pending && s.pending->session_id == id) {
    auto req = std::move(*s.pending);
    s.pending.reset();
    req.cancel_timer();
    emit_request_ended_event(out, PedidoEncerrado{id, reason});
  }
  queue_session_end(out, id, reason);
  finish_session(std::move(rec), reason, origin, out);
}

bool attach_host_session_step(SessionState& s, const SessionId& id,
                              std::shared_ptr<HostSignalSink> sink) {
  if (!s.controlled || s.controlled->session_id != id) return false;
  // With the sink stored, on_sdp and on_ice can forward to the host and finish_session can stop
  // it.
  s.controlled->host = std::move(sink);
  return true;
}

bool controlled_started_step(SessionState& s, const SessionId& id, std::uint16_t code,
                             std::optional<TipoConexao> conexao, std::uint64_t now_millis,
                             Outbox& out) {
  auto& cs = s.controlled;
  // A session starts once: a second call returns false and leaves the original start time and code
  // in place.
  if (!cs || cs->session_id != id || cs->started) return false;
  cs->started = SessaoAtual{
      id,      SessionRole::Controlled,   Parceiro{cs->partner, cs->partner_name}, now_millis,
      conexao, fmt::format("{:04}", code)};
  SessionEvent e;
  e.tipo = SessionEvent::Tipo::Iniciada;
  e.sessao = *cs->started;
  emit_session_event(out, e);
  // Paired with the indicator effects in finish_session, which depend on the started data set
  // above.
  out.push_back(SetIndicator{true});
  return true;
}

bool local_accept_request_step(SessionState& s, StepEnv& env, const SessionId& id,
                               rt::OneShotSender<LocalReply> reply, Outbox& out) {
  // The controlled record stays in place while the request is open, so pending and controlled then
  // hold the same ID. The steps that end a session rely on this when they clear both. A false
  // return leaves the reply unsent.
  if (!s.controlled || s.controlled->session_id != id || s.pending) return false;
  const auto& cs = *s.controlled;
  std::uint64_t now = env.now_millis();
  PendingRequest req;
  req.kind = PendingRequest::Kind::LocalAccept;
  req.session_id = id;
  req.de_id = cs.partner;
  req.de_nome = cs.partner_name.value_or("");
  req.conta = cs.conta;
  req.expira_em = now > std::numeric_limits<std::uint64_t>::max() - kRequestExpiryMillis
                      ? std::numeric_limits<std::uint64_t>::max()
                      : now + kRequestExpiryMillis;
  req.timer = env.start_expiry(id);
  // Accepting, refusing or expiring the request answers through this sender; the expiry above uses
  // the same saturating sum as on_incoming.
  req.reply = std::move(reply);
  emit_request_event(out, req.pedido());
  s.pending = std::move(req);
  return true;
}

}  // namespace ondix::app::sessao
