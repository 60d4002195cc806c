// The controller's steps: the outgoing call, its control path (sequence hold-back, peer
// authentication) and the WebRTC relay commands.
#include "app/sessao/state_machine.h"

#include "core/base/log.h"
#include "core/pake/sdp_fingerprint.h"

namespace ondix::app::sessao {
namespace {

using Stage = OutgoingCall::Stage;
using Etapa = CallStage::Etapa;

// The logger is looked up on first use and the reference is kept for later calls.
spdlog::logger& controller_steps_log() {
  static auto& l = log::get("ondix_viewer::app::estado");
  return l;
}

// False while the call has no session id yet, so commands that name a session cannot match a call
// whose request is still unanswered.
bool same_session(const OutgoingCall& c, const SessionId& id) {
  return c.session_id && *c.session_id == id;
}

// The common check of the controller's commands: own identity, a call, its session.
OutgoingCall* checked_call(SessionState& s, const SessionId& id) {
  // A non-null result also means s.identity is set, and callers rely on that when they read the
  // device id without testing it. The pointer refers into s.call and must not be used after the
  // call is reset.
  if (!s.identity || !s.call || !same_session(*s.call, id)) return nullptr;
  return &*s.call;
}

CommandError no_session() { return CommandError{CodigoErro::SessaoInexistente, std::nullopt}; }

// Queues one event per message, in the order given. It reads session_id without a test, so callers
// must have made sure there is one.
void send_messages(const OutgoingCall& c, const pake::Messages& messages, Outbox& out) {
  for (const auto& m : messages) {
    controller_steps_log().debug("autenticação: mensagem à página para o control tipo={}",
                                 protocol::control_kind_name(m));
    emit_control_send_event(out, *c.session_id, m);
  }
}

// Hands the next password derivation to the runner, at most one at a time. The running flag is
// tested before a job is taken, so a job is not taken out while another is still being computed;
// argon2_result_step clears the flag. Calling this with nothing to do has no effect, so it may
// follow any step that could have made a job available.
void start_fixed_job(OutgoingCall& c, Outbox& out) {
  if (!c.session_id || c.job_running || !c.pake) return;
  auto job = c.pake->take_fixed_job();
  if (!job) return;
  c.job_running = true;
  emit_call_event(out, stage_event(c, Etapa::VerificandoSenha));
  out.push_back(PasswordJob{std::move(*job), *c.session_id});
}

// Before the PAKE state exists the message is kept in held_auth, and start_controller_auth replays
// it later. Otherwise the outcome is applied first and only then is a derivation started, since
// the message may be what made one possible.
void controller_pake_step(OutgoingCall& c, const protocol::ControlMessage& m, std::uint64_t now,
                          Outbox& out) {
  if (!c.pake) {
    c.held_auth.push_back(m);
    return;
  }
  controller_authenticate(c, c.pake->handle(m), now, out);
  start_fixed_job(c, out);
}

void handle_control_message(StepEnv& env, OutgoingCall& c, const SessionId& id, DeviceId own,
                            std::string_view text, Outbox& out) {
  auto parsed = protocol::parse_control_message_text(text);
  if (!parsed) {
    controller_steps_log().warn("mensagem inválida no control len={}", text.size());
    // Unreadable text is fatal only while the peer is unauthenticated; afterwards it is logged and
    // dropped so that one bad message does not end a running session.
    if (c.stage != Stage::Authenticated)
      fail_call(c, ErroChamada::conexao(), EndReason::AuthFailed, out);
    return;
  }
  auto& msg = parsed.value();
  // The kind is the position in the message variant, and the comparisons below depend on that
  // order: authentication kinds lie below kFirstNonAuthKind and file session kinds start at
  // kFirstFileSessionKind. Adding or moving an alternative shifts these limits.
  std::size_t kind = msg.index();
  if (c.stage == Stage::Authenticated) {
    // After authentication only file session kinds are passed on. Lower kinds, late authentication
    // messages among them, are just logged.
    if (kind >= protocol::kFirstFileSessionKind) {
      if (!env.route_file_control(id, std::move(msg)))
        controller_steps_log().debug("control de arquivos sem sessão de arquivos");
    } else {
      controller_steps_log().debug("control recebido tipo={}", protocol::control_kind_name(msg));
    }
    return;
  }
  if (kind < protocol::kFirstNonAuthKind) {
    // A message that arrived proves the control channel works, so authentication need not wait for
    // the Connected report as well.
    c.control_seen = true;
    c.host_answered = true;
    // The message is stored before the start is attempted, because a successful start drains
    // held_auth and so handles this message too. If an SDP is still missing, it simply stays there
    // for the next attempt.
    if (!c.pake) {
      c.held_auth.push_back(std::move(msg));
      start_controller_auth(c, own, env.now_millis(), out);
    } else {
      controller_pake_step(c, msg, env.now_millis(), out);
    }
    return;
  }
  controller_steps_log().warn("mensagem fora da autenticação antes do auth.result tipo={}",
                              protocol::control_kind_name(msg));
  fail_call(c, ErroChamada::conexao(), EndReason::AuthFailed, out);
}

// Common ending of the controller's commands.
void finish_command(SessionState& s, const Outbox& out) {
  // Must come last in a command: it can destroy the call, and pointers obtained from checked_call
  // are then dangling. Besides failed calls, it removes one whose ended event is in the Outbox.
  drop_failed_call(s, out);
  if (outbox_has_session_ended(out)) s.call.reset();
}

}  // namespace

// --- Outgoing call
// --------------------------------------------------------------------------------

ConnectDecision connect_step(SessionState& s, DeviceId alvo, bool client_held, Outbox& out) {
  // The checks run in a fixed order, so an invalid id is reported even when offline, and being
  // offline is reported before a call in progress. None of these refusals changes the state or
  // queues an effect.
  if (!identity::is_valid_device_id(alvo.value))
    return {CommandError{CodigoErro::IdInvalido, std::nullopt}, false};
  if (s.status.fase != FaseServidor::Online || !client_held)
    return {CommandError{CodigoErro::ServidorOffline, std::nullopt}, false};
  if (s.call) return {CommandError{CodigoErro::ChamadaEmAndamento, std::nullopt}, false};
  // Calling the own id is not a command error. It is reported as a failed call stage, like a
  // refusal during a call, and no call is stored.
  if (s.identity && s.identity->device_id == alvo) {
    CallStage st;
    st.etapa = Etapa::Falhou;
    st.alvo = alvo;
    st.erro = ErroChamada::sessao(SessionErrorCode::SelfTarget);
    emit_call_event(out, st);
    return {};
  }
  // The call is stored before any request has left, so a second connect is refused at once. It has
  // no session id yet, and discard_unsent_call relies on that to undo it.
  s.call.emplace();
  s.call->target = alvo;
  CallStage st;
  st.etapa = Etapa::Enviando;
  st.alvo = alvo;
  emit_call_event(out, st);
  return {std::nullopt, true};
}

void discard_unsent_call(SessionState& s, DeviceId alvo) {
  // Removes the call only if it is still for this target and has no session id. A call that got
  // its session, or one to another target, is left alone when the failed send is reported late.
  if (s.call && s.call->target == alvo && !s.call->session_id) s.call.reset();
}

void cancel_call_step(SessionState& s, Outbox& out) {
  if (!s.call) return;
  // The call is moved out and the state emptied first, so the effects below are built from a local
  // copy.
  auto c = std::move(*s.call);
  s.call.reset();
  if (c.session_id) {
    // A call still requested or pending is cancelled; from Ready on, the same action counts as the
    // user ending it. Without a session id there is nothing to tell the server and the call is
    // just forgotten.
    bool early = c.stage == Stage::Requested || c.stage == Stage::Pending;
    queue_session_end(out, *c.session_id, early ? EndReason::Cancelled : EndReason::UserEnded);
    // Only an authenticated call was announced as a started session, so only that one needs an
    // ended event.
    if (c.stage == Stage::Authenticated) {
      SessionEvent e;
      e.tipo = SessionEvent::Tipo::Encerrada;
      e.sessao.session_id = *c.session_id;
      e.sessao.papel = SessionRole::Controller;
      e.motivo = EndReason::UserEnded;
      e.origem = Origem::Local;
      emit_session_event(out, e);
    }
  }
  controller_steps_log().info("chamada cancelada");
}

std::optional<CommandError> send_password_step(SessionState& s, std::string_view senha,
                                               Outbox& out) {
  if (!s.call) return no_session();
  auto& c = *s.call;
  // A password that comes too late is accepted without effect, since authentication is already
  // over.
  if (c.stage == Stage::Authenticated) return std::nullopt;
  if (!c.pake) {
    // Kept until start_controller_auth creates the PAKE state. A second password sent before then
    // replaces the first.
    c.pending_password.emplace(senha);
  } else {
    // A password offered while an attempt is in progress is refused by the PAKE state and only
    // logged; the command still answers without error.
    if (!c.pake->set_fixed_password(senha))
      controller_steps_log().debug("senha fixa ignorada: tentativa em andamento");
    start_fixed_job(c, out);
  }
  drop_failed_call(s, out);
  return std::nullopt;
}

void argon2_result_step(SessionState& s, StepEnv& env, const SessionId& id,
                        std::variant<pake::FixedDerivation, std::string> result, Outbox& out) {
  if (!s.call || !same_session(*s.call, id)) return;  // the result is dropped (and wiped)
  auto& c = *s.call;
  // Cleared before the result is examined, whether it succeeded or not, because start_fixed_job
  // refuses to run while it is set.
  c.job_running = false;
  if (auto* failure = std::get_if<std::string>(&result)) {
    controller_steps_log().warn("tarefa do Argon2id falhou erro={}", *failure);
    fail_call(c, ErroChamada::conexao(), EndReason::AuthFailed, out);
    // Messages waiting for an earlier sequence number belong to the failed call and are discarded
    // with it.
    c.early.clear();
  } else if (c.pake) {
    auto outcome = c.pake->fixed_finish(std::move(std::get<pake::FixedDerivation>(result)));
    controller_authenticate(c, std::move(outcome), env.now_millis(), out);
  }
  drop_failed_call(s, out);
}

// --- Control path
// ----------------------------------------------------------------------------------

std::optional<CommandError> control_received_step(SessionState& s, StepEnv& env,
                                                  const SessionId& id,
                                                  std::optional<std::uint64_t> seq,
                                                  std::string mensagem, Outbox& out) {
  OutgoingCall* c = checked_call(s, id);
  if (!c) return no_session();
  DeviceId own = s.identity->device_id;
  // A message without a number is handled at once and leaves next_seq and the held messages as
  // they are.
  if (!seq) {
    handle_control_message(env, *c, id, own, mensagem, out);
  } else if (*seq < c->next_seq) {
    controller_steps_log().debug("control repetido; ignorado seq={}", *seq);
  } else if (c->early.size() < kMaxEarlyControl) {
    // Even the awaited message passes through the map, so the loop below is the only place that
    // delivers numbered ones. With 1 and 2 held and next_seq at 0, the arrival of 0 delivers 0, 1
    // and 2 and leaves next_seq at 3. A number that is already held is overwritten.
    c->early[*seq] = std::move(mensagem);
    // The session is compared again on each turn because handling a message can fail the call, and
    // the rest must then not be delivered.
    while (same_session(*c, id)) {
      auto it = c->early.find(c->next_seq);
      if (it == c->early.end()) break;
      std::string text = std::move(it->second);
      c->early.erase(it);
      ++c->next_seq;
      handle_control_message(env, *c, id, own, text, out);
    }
  } else {
    // The map is already full, so this message ends the call even if it is the awaited one; this
    // bounds the memory used by numbers that arrive ahead of a gap.
    controller_steps_log().warn("mensagens do control adiantadas demais; encerrando seq={}", *seq);
    fail_call(*c, ErroChamada::conexao(), EndReason::ConnectionFailed, out);
  }
  finish_command(s, out);
  return std::nullopt;
}

void start_controller_auth(OutgoingCall& c, DeviceId own, std::uint64_t now, Outbox& out) {
  // The answer, the Connected report and the host's first message can come in any order. Each of
  // them calls this, and nothing happens until the last piece is there. The test on c.pake makes
  // later calls return without starting a second exchange.
  if (!c.session_id || c.pake || !c.control_seen || !c.offer_sdp || !c.answer_sdp) return;
  // This side wrote the answer and the host wrote the offer, so the own fingerprint comes from the
  // answer. Swapping them would bind the exchange to the wrong ends and it could not match the
  // host's.
  auto own_fp = pake::sdp_fingerprint_sha256(*c.answer_sdp);
  auto host_fp = pake::sdp_fingerprint_sha256(*c.offer_sdp);
  if (!own_fp || !host_fp) {
    controller_steps_log().warn("SDP sem fingerprint DTLS SHA-256");
    fail_call(c, ErroChamada::conexao(), EndReason::ConnectionFailed, out);
    return;
  }
  auto state = std::make_unique<pake::ControllerPake>(own.value, c.target.value, *own_fp, *host_fp);
  // A password typed earlier is handed over before the exchange starts, and the copy held by the
  // call is then cleared.
  if (c.pending_password) {
    state->set_fixed_password(c.pending_password->view());
    c.pending_password.reset();
  }
  // Set before the first outcome is applied, because controller_authenticate may itself change the
  // stage and a later assignment would overwrite it.
  c.stage = Stage::Authenticating;
  emit_call_event(out, stage_event(c, Etapa::AguardandoAceite));
  auto outcome = state->start_assisted();
  c.pake = std::move(state);
  controller_authenticate(c, std::move(outcome), now, out);
  // Replays what the host sent before this point. The list is moved out first so that the loop
  // does not walk a member of the call that its steps can change, and the id is copied so the loop
  // can notice when a message has ended the session.
  auto held = std::move(c.held_auth);
  c.held_auth.clear();
  SessionId id = *c.session_id;
  for (const auto& m : held) {
    if (!same_session(c, id)) break;
    controller_pake_step(c, m, now, out);
  }
}

// The one place where a PAKE outcome becomes effects, whether it came from the start, a peer
// message or a finished derivation. It can fail the call, so callers that go on afterwards must
// check the session again.
void controller_authenticate(OutgoingCall& c, pake::PakeResult<pake::AuthStep> outcome,
                             std::uint64_t now, Outbox& out) {
  if (!c.session_id) return;
  std::string sid = session_id_text(*c.session_id);
  if (!outcome.ok()) {
    const auto& e = outcome.error();
    // Both kinds of error end the call in the same way; only the log text differs.
    if (e.kind == pake::PakeError::Kind::InvalidFixedParams)
      controller_steps_log().warn("host mandou parâmetros da senha fixa inválidos session_id={}",
                                  sid);
    else
      controller_steps_log().warn("falha no SPAKE2 session_id={} erro={}", sid,
                                  pake::pake_error_fmt(e));
    fail_call(c, ErroChamada::conexao(), EndReason::AuthFailed, out);
    return;
  }
  auto& step = outcome.value();
  if (auto* cont = std::get_if<pake::Continue>(&step)) {
    send_messages(c, cont->messages, out);
  } else if (auto* retry = std::get_if<pake::Retry>(&step)) {
    // A wrong password does not end the call: the exchange goes on towards acceptance by the
    // host's user, and the event carries the number of attempts left.
    send_messages(c, retry->messages, out);
    controller_steps_log().info(
        "senha fixa recusada; aguardando o aceite session_id={} attempts_left={}", sid,
        retry->attempts_left);
    auto st = stage_event(c, Etapa::SenhaIncorreta);
    st.attempts_left = retry->attempts_left;
    emit_call_event(out, st);
  } else if (auto* ok = std::get_if<pake::Authenticated>(&step)) {
    // The last messages are queued ahead of the events that announce the session.
    send_messages(c, ok->messages, out);
    c.stage = Stage::Authenticated;
    c.start_time = now;
    // Padded to four digits, so code 42 becomes "0042". The code and the start time must be set
    // before the session event below, which reads both.
    c.verification_code = fmt::format("{:04}", ok->code);
    controller_steps_log().info("sessão autenticada (controlador) session_id={} kind={}", sid,
                                pake::slot_debug_name(ok->slot));
    emit_call_event(out, stage_event(c, Etapa::Autenticada));
    SessionEvent e;
    e.tipo = SessionEvent::Tipo::Iniciada;
    e.sessao = SessaoAtual{
        *c.session_id, SessionRole::Controller, Parceiro{c.target, std::nullopt}, c.start_time,
        c.conexao,     *c.verification_code};
    emit_session_event(out, e);
  } else if (auto* refused = std::get_if<pake::Refused>(&step)) {
    controller_steps_log().info("host recusou a autenticação session_id={} attempts_left={}", sid,
                                refused->attempts_left);
    // When the host gives no lock time, the error carries 0 seconds.
    fail_call(c, ErroChamada::bloqueado(refused->locked_for_secs.value_or(0)),
              EndReason::AuthFailed, out);
  }
}

// --- WebRTC relay
// ---------------------------------------------------------------------------------

std::optional<CommandError> webrtc_answer_step(SessionState& s, StepEnv& env, const SessionId& id,
                                               const SdpInit& resposta, Outbox& out) {
  // Tested before the session, so a wrong SDP type gives Interno even for an unknown session.
  if (resposta.type != TipoSdp::Answer)
    return CommandError{CodigoErro::Interno, std::string("esperava answer")};
  OutgoingCall* c = checked_call(s, id);
  if (!c) return no_session();
  controller_steps_log().debug("resposta SDP da webview len={}", resposta.sdp.size());
  // Queued before authentication is tried: the host gets the answer even if the call then fails
  // for want of a fingerprint.
  push_effect(out, signaling::SignalSdp{id, signaling::SdpType::Answer, resposta.sdp});
  c->answer_sdp = resposta.sdp;
  start_controller_auth(*c, s.identity->device_id, env.now_millis(), out);
  finish_command(s, out);
  return std::nullopt;
}

std::optional<CommandError> webrtc_candidate_step(SessionState& s, const SessionId& id,
                                                  const std::optional<IceCandidateInit>& cand,
                                                  Outbox& out) {
  OutgoingCall* c = checked_call(s, id);
  if (!c) return no_session();
  if (cand) {
    auto t = trim_unicode(cand->candidate);
    // Trimming only decides whether the candidate is blank; the one sent is the original, with its
    // spaces. A blank or missing candidate is still answered without error.
    if (t && !t->empty()) push_effect(out, signaling::SignalIce{id, *cand});
  }
  finish_command(s, out);
  return std::nullopt;
}

std::optional<CommandError> webrtc_state_step(SessionState& s, StepEnv& env, const SessionId& id,
                                              EstadoWebrtc estado,
                                              std::optional<TipoConexao> conexao, Outbox& out) {
  OutgoingCall* c = checked_call(s, id);
  if (!c) return no_session();
  // A report without a connection type keeps the last known one. A change before authentication is
  // stored silently and reaches the UI later inside the started event; afterwards each change is
  // sent on its own.
  if (conexao && c->conexao != conexao) {
    c->conexao = conexao;
    if (c->stage == Stage::Authenticated) {
      SessionEvent e;
      e.tipo = SessionEvent::Tipo::Conexao;
      e.sessao.session_id = id;
      e.conexao = *conexao;
      emit_session_event(out, e);
    }
  }
  if (estado == EstadoWebrtc::Connected) {
    controller_steps_log().debug("WebRTC conectado (controlador) session_id={}",
                                 session_id_text(id));
    // Connected can be reported again later; start_controller_auth then returns because the PAKE
    // state already exists.
    c->control_seen = true;
    start_controller_auth(*c, s.identity->device_id, env.now_millis(), out);
  } else if (estado == EstadoWebrtc::Failed) {
    controller_steps_log().warn("WebRTC falhou (controlador) session_id={}", session_id_text(id));
    // Before authentication this is a call that could not be made. Afterwards it is a session that
    // ended, and the ended event queued here is what makes finish_command remove the call.
    if (c->stage != Stage::Authenticated) {
      fail_call(*c, ErroChamada::conexao(), EndReason::ConnectionFailed, out);
    } else {
      queue_session_end(out, id, EndReason::ConnectionFailed);
      SessionEvent e;
      e.tipo = SessionEvent::Tipo::Encerrada;
      e.sessao.session_id = id;
      e.sessao.papel = SessionRole::Controller;
      e.motivo = EndReason::ConnectionFailed;
      e.origem = Origem::Remoto;
      emit_session_event(out, e);
    }
  }
  finish_command(s, out);
  return std::nullopt;
}

}  // namespace ondix::app::sessao
