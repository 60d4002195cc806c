/*
 * Turns commands, host-session calls and server messages into steps on the shared session state.
 * Most go through `step_and_run` and resume once the step's effects are done. Connecting,
 * accepting and refusing take another path: a step decides, the lock is released, and
 * `send_to_server` reports a failed send to the caller; connecting and accepting then undo their
 * step. The step lambdas capture by reference, which holds because the parameters live in the
 * coroutine frame until the step has run.
 */
#include "app/sessao/commands.h"

#include "core/base/log.h"

namespace ondix::app::sessao {
namespace {

spdlog::logger& commands_log() {
  static auto& l = log::get("ondix_viewer::app::estado");
  return l;
}

// A missing client and a failed send share one error code; the detail, present for a failed send,
// tells them apart.
CommandError offline(std::optional<std::string> detalhe = std::nullopt) {
  return CommandError{CodigoErro::ServidorOffline, std::move(detalhe)};
}

}  // namespace

// Runs without the state-machine lock, as the send may suspend. The local `link` keeps the client
// alive if another is stored meanwhile. `app` is a plain reference, so the caller must hold the
// application alive until this completes.
rt::Task<Answer> send_to_server(AppState& app, ClientMessage message) {
  auto link = app.signaling_client();
  if (!link) co_return offline();
  if (auto error = co_await link->send(std::move(message))) co_return offline(*error);
  co_return std::nullopt;
}

// --- Outgoing calls -----------------------------------------------------------------------------

rt::Task<Answer> connect(std::shared_ptr<AppState> app, std::uint64_t raw) {
  DeviceId alvo{raw};
  // Checked before any step, so an invalid id leaves the session state untouched.
  if (!identity::is_valid_device_id(raw)) co_return CommandError{CodigoErro::IdInvalido, {}};
  // Read outside the step, which keeps the slot lock from nesting in the state-machine lock. The
  // value can be out of date by the time of the send, so `send_to_server` looks the client up
  // again.
  bool client_held = app->signaling_client() != nullptr;
  auto decision = co_await app->step_and_run([&](SessionState& s, StepEnv&, Outbox& out) {
    return connect_step(s, alvo, client_held, out);
  });
  if (decision.refusal) co_return decision.refusal;
  // Neither a refusal nor a request to send: the command succeeds without a message.
  if (!decision.send_request) co_return std::nullopt;
  commands_log().info("pedindo sessão alvo={}", raw);
  ClientMessage request = signaling::SessionRequest{alvo};
  auto sent = co_await send_to_server(*app, std::move(request));
  // `sent` holds a value when the send failed. The step above has already recorded the call, so it
  // is taken back for this target; otherwise the state would show a call the server was not asked
  // for.
  if (sent) {
    app->step([&](SessionState& s, StepEnv&, Outbox&) { discard_unsent_call(s, alvo); });
  }
  co_return sent;
}

rt::Task<void> cancel_call(std::shared_ptr<AppState> app) {
  co_await app->step_and_run(
      [](SessionState& s, StepEnv&, Outbox& out) { cancel_call_step(s, out); });
}

void retry_now(AppState& app) { app.retry_signal().notify_one(); }

rt::Task<Answer> send_password(std::shared_ptr<AppState> app, SecretString secret) {
  // `secret` is owned by this coroutine's frame, so the view handed to the step stays valid while
  // the step reads it.
  co_return co_await app->step_and_run([&](SessionState& s, StepEnv&, Outbox& out) {
    return send_password_step(s, secret.view(), out);
  });
}

// Derives on the blocking pool, so the computation does not hold up the executor's threads, then
// returns to the state machine with the result.
rt::Task<void> argon2_task(std::shared_ptr<AppState> app, pake::FixedJob job, SessionId id) {
  std::variant<pake::FixedDerivation, std::string> result;
  try {
    // `mutable` lets the job be moved out of the closure, which therefore can be run just once.
    auto derive = [job = std::move(job)]() mutable {
      return pake::controller_fixed_derive_task(std::move(job));
    };
    result = co_await rt::run_blocking(app->blocking_pool(), derive);
  } catch (const std::exception& e) {
    // The failure becomes the string alternative, so `argon2_result_step` runs for both outcomes
    // and the session is not left waiting for a derivation that threw.
    result = std::string(e.what());
  }
  co_await app->step_and_run([&](SessionState& s, StepEnv& env, Outbox& out) {
    argon2_result_step(s, env, id, std::move(result), out);
  });
}

// --- Access requests and ending ----------------------------------------------------------------

rt::Task<Answer> accept_request(std::shared_ptr<AppState> app, SessionId id) {
  auto decision =
      app->step([&](SessionState& s, StepEnv&, Outbox&) { return accept_request_step(s, id); });
  // Covers two cases: a refusal is returned as the error, and with nothing to send the empty
  // refusal reads as success.
  if (decision.refusal || !decision.send_accept) co_return decision.refusal;
  ClientMessage accept = signaling::SessionAccept{id, false};
  auto sent = co_await send_to_server(*app, std::move(accept));
  // The acceptance was recorded before the send, so a failed send reverts it.
  if (sent) app->step([&](SessionState& s, StepEnv&, Outbox&) { undo_accept(s, id); });
  co_return sent;
}

rt::Task<Answer> refuse_request(std::shared_ptr<AppState> app, SessionId id, MotivoRecusa motivo) {
  bool send = app->step(
      [&](SessionState& s, StepEnv&, Outbox&) { return refuse_request_step(s, id, motivo); });
  // The step found nothing to refuse on the wire, which counts as success.
  if (!send) co_return std::nullopt;
  // Two reasons reach the partner: a timeout stays a timeout, and any other motive is sent as a
  // rejection by the user.
  auto reason =
      motivo == MotivoRecusa::Timeout ? RejectReason::Timeout : RejectReason::UserRejected;
  ClientMessage reject = signaling::SessionReject{id, reason};
  co_return co_await send_to_server(*app, std::move(reject));
}

// Started by the timer set in `start_expiry`, in its own coroutine. The request may have been
// answered by then, so the step is given the id and has to cope with one no longer pending.
rt::Task<void> expire_request(std::shared_ptr<AppState> app, SessionId id) {
  co_await app->step_and_run(
      [&](SessionState& s, StepEnv&, Outbox& out) { expire_request_step(s, id, out); });
}

rt::Task<Answer> end_session_locally(std::shared_ptr<AppState> app, SessionId id) {
  co_return co_await app->step_and_run(
      [&](SessionState& s, StepEnv&, Outbox& out) { return end_session_step(s, id, out); });
}

EstadoUi state_snapshot(AppState& app) {
  // The snapshot is built under the lock and returned by value, so the caller can format it
  // without holding anything.
  return app.read([](const SessionState& s) { return snapshot(s); });
}
std::string state_snapshot_text(AppState& app) { return estado_ui_text(state_snapshot(app)); }

std::optional<DeviceId> own_device_id(AppState& app) {
  // Reads the identity in the session record, not the `device_identity` slot; the answer is empty
  // until the record has one.
  return app.read([](const SessionState& s) -> std::optional<DeviceId> {
    if (!s.identity) return std::nullopt;
    return s.identity->device_id;
  });
}

bool session_busy(AppState& app) {
  return app.read([](const SessionState& s) { return session_busy(s); });
}

bool hold_for_update(AppState& app) {
  // The busy check and the hold are one step, so no request can slip in between them.
  return app.step([](SessionState& s, StepEnv&, Outbox&) { return hold_for_update_step(s); });
}

void release_update_hold(AppState& app) {
  // Clears the flag unconditionally; releasing when no hold is set changes nothing.
  app.step([](SessionState& s, StepEnv&, Outbox&) { s.closing_for_update = false; });
}

// --- Controller control path and WebRTC relay ----------------------------------------------------

rt::Task<Answer> control_received(std::shared_ptr<AppState> app, SessionId id,
                                  std::optional<std::uint64_t> seq, std::string mensagem) {
  // The answer returns after the step's effects have run, so UI events caused by this message are
  // delivered before the caller resumes.
  co_return co_await app->step_and_run([&](SessionState& s, StepEnv& env, Outbox& out) {
    return control_received_step(s, env, id, seq, std::move(mensagem), out);
  });
}

rt::Task<Answer> webrtc_answer(std::shared_ptr<AppState> app, SessionId id, SdpInit resposta) {
  co_return co_await app->step_and_run([&](SessionState& s, StepEnv& env, Outbox& out) {
    return webrtc_answer_step(s, env, id, resposta, out);
  });
}

rt::Task<Answer> webrtc_candidate(std::shared_ptr<AppState> app, SessionId id,
                                  std::optional<IceCandidateInit> candidato) {
  co_return co_await app->step_and_run([&](SessionState& s, StepEnv&, Outbox& out) {
    return webrtc_candidate_step(s, id, candidato, out);
  });
}

rt::Task<Answer> webrtc_state(std::shared_ptr<AppState> app, SessionId id, EstadoWebrtc estado,
                              std::optional<TipoConexao> conexao) {
  co_return co_await app->step_and_run([&](SessionState& s, StepEnv& env, Outbox& out) {
    return webrtc_state_step(s, env, id, estado, conexao, out);
  });
}

// --- Host-session hooks
// ---------------------------------------------------------------------------

rt::Task<void> send_host_signal(std::shared_ptr<AppState> app, ClientMessage message) {
  // The host session gets no answer, so a failure ends here as a log line: the error's name,
  // followed by a colon and the detail if there is one.
  if (auto failure = co_await send_to_server(*app, std::move(message))) {
    std::string erro(debug_name(failure->codigo));
    if (failure->detalhe) erro += ": " + *failure->detalhe;
    commands_log().warn("falha ao enviar sinalização do host erro={}", erro);
  }
}

rt::Task<void> send_host_signal_task(std::shared_ptr<AppState> app, SessionId id,
                                     std::optional<IceCandidate> candidate) {
  // No candidate: the end of gathering, sent as the empty candidate alone. (Named: a temporary
  // argument of a co_await expression is destroyed twice by GCC 12.)
  ClientMessage ice = signaling::SignalIce{id, candidate.value_or(IceCandidate{})};
  co_await send_host_signal(app, std::move(ice));
}

rt::Task<void> emit_host_session_event(std::shared_ptr<AppState> app, SessionId id,
                                       TipoConexao conexao) {
  co_await app->step_and_run(
      [&](SessionState& s, StepEnv&, Outbox& out) { host_media_path_step(s, id, conexao, out); });
}

rt::Task<void> end_controlled_session(std::shared_ptr<AppState> app, SessionId id, EndReason reason,
                                      Origem origin) {
  co_await app->step_and_run([&](SessionState& s, StepEnv&, Outbox& out) {
    end_controlled_session_step(s, id, reason, origin, out);
  });
}

bool attach_host_session(AppState& app, SessionId id, std::shared_ptr<HostSignalSink> sink) {
  return app.step([&](SessionState& s, StepEnv&, Outbox&) {
    return attach_host_session_step(s, id, std::move(sink));
  });
}

rt::Task<bool> controlled_session_started(std::shared_ptr<AppState> app, SessionId id,
                                          std::uint16_t code, std::optional<TipoConexao> conexao) {
  // The time is read inside the step, through the same clock the other steps use.
  co_return co_await app->step_and_run([&](SessionState& s, StepEnv& env, Outbox& out) {
    return controlled_started_step(s, id, code, conexao, env.now_millis(), out);
  });
}

rt::Task<std::optional<LocalReply>> request_local_accept(std::shared_ptr<AppState> app,
                                                         SessionId id) {
  auto channel = rt::make_oneshot<LocalReply>(app->executor());
  auto tx = std::move(channel.first);
  auto rx = std::move(channel.second);
  // The sending half moves into the session state, where a later step can answer it. Plain `step`
  // suffices: the receiver already exists, so nothing has to wait for the UI effects first.
  bool recorded = app->step([&](SessionState& s, StepEnv& env, Outbox& out) {
    return local_accept_request_step(s, env, id, std::move(tx), out);
  });
  if (!recorded) co_return std::nullopt;
  // Waits without the lock, which the step that delivers the reply needs.
  co_return co_await rx.receive();
}

// --- Server status and messages
// -------------------------------------------------------------------

rt::Task<void> set_server_status(std::shared_ptr<AppState> app, StatusServidor status) {
  co_await app->step_and_run(
      [&](SessionState& s, StepEnv&, Outbox& out) { apply_server_status(s, status, out); });
}

rt::Task<void> deliver_server_message(std::shared_ptr<AppState> app, ServerMessage message) {
  // Both calls share one step and one outbox: no other step sees the state between them, and their
  // effects run as a single batch.
  co_await app->step_and_run([&](SessionState& s, StepEnv& env, Outbox& out) {
    handle_server_message(s, env, message, out);
    drop_failed_call(s, out);
  });
}

}  // namespace ondix::app::sessao
