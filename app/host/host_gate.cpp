/*
 * Decides whether a controller may enter a host session and starts the session once it may. The
 * peer's DTLS certificate is checked first, then the SPAKE2 exchange runs, and each step's outcome
 * sends its messages and leads on to a local acceptance request, an end or the start of media. The
 * exchange's state stays in the context between steps. The returned code tells the session loop
 * whether to go on, end with a reason or end silently because the application no longer holds this
 * session.
 */
#include "app/host/host_gate.h"

#include "app/host/host_desktop.h"
#include "app/host/host_video.h"
#include "app/sessao/commands.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ondix::app::host {

namespace {

using sessao::EndReason;
constexpr std::chrono::milliseconds kRefusalPause{1500};

// Suspends only the calling coroutine; the executor's threads stay free meanwhile.
rt::Task<void> pause(boost::asio::any_io_executor ex, std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(ex, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Runs detached from the session loop, so it takes everything by value and never touches the
// `HostContext`, which it may outlive. The answer, possibly empty, returns through `deliver`.
rt::Task<void> wait_local_answer(std::shared_ptr<sessao::AppState> app, sessao::SessionId id,
                                 std::function<void(std::optional<sessao::LocalReply>)> deliver) {
  auto reply = co_await sessao::request_local_accept(app, id);
  if (deliver) deliver(reply);
}

rt::Task<EndCode> on_authenticated(HostContext& ctx, pake::Authenticated& ok) {
  ctx.app->persist_lockout();
  host_logger().info("autenticado session_id={} kind={}", sid(ctx), pake::slot_debug_name(ok.slot));
  // A request still waiting for the local user is no longer awaited: it goes away without an
  // event, and its waiting task then learns nothing (ignored: the session is authenticated).
  ctx.local_accept_pending = false;
  ctx.app->step([&](sessao::SessionState& s, sessao::StepEnv&, sessao::Outbox&) {
    // The id check spares a request that belongs to another session.
    if (s.pending && s.pending->session_id == ctx.session_id) {
      s.pending->cancel_timer();
      s.pending.reset();
    }
  });
  // The final handshake messages go out before the session is marked authenticated and before any
  // media starts.
  co_await send_control(ctx, std::move(ok.messages));
  ctx.authenticated = true;
  const bool current =
      co_await sessao::controlled_session_started(ctx.app, ctx.session_id, ok.code, ctx.media_path);
  // The session was replaced or ended during the await: neither the server is told nor media
  // started.
  if (!current) co_return EndCode::silent();
  host_logger().info("sessão controlada iniciada session_id={}", sid(ctx));
  sessao::ClientMessage authenticated = signaling::SessionAuthenticated{ctx.session_id};
  co_await sessao::send_host_signal(ctx.app, std::move(authenticated));

  co_await start_session_media(ctx);
  co_return EndCode::none();
}

}  // namespace

// A match is remembered and a mismatch always ends the session. `required` matters only while the
// certificate is unavailable: false lets the caller go on and ask again later, true ends with
// `ConnectionFailed`.
EndCode check_peer_certificate(HostContext& ctx, bool required) {
  if (ctx.fingerprint_checked) return EndCode::none();
  switch (ctx.session->check_remote_fingerprint()) {
    case ondix::host::FingerprintCheck::Match:
      ctx.fingerprint_checked = true;
      return EndCode::none();
    case ondix::host::FingerprintCheck::Mismatch:
      host_logger().warn(
          "certificado DTLS do controlador difere da resposta; encerrando session_id={}", sid(ctx));
      return EndCode::end(EndReason::AuthFailed);
    case ondix::host::FingerprintCheck::Unavailable:
      break;
  }
  if (!required) return EndCode::none();
  host_logger().warn("certificado DTLS do controlador ainda desconhecido session_id={}", sid(ctx));
  return EndCode::end(EndReason::ConnectionFailed);
}

rt::Task<EndCode> prepare_host_auth(HostContext& ctx) {
  if (!ctx.local_fingerprint || !ctx.remote_fingerprint) {
    host_logger().warn("sem fingerprint DTLS para o SPAKE2");
    co_return EndCode::end(EndReason::ConnectionFailed);
  }
  // The handshake is built on the negotiated fingerprints, so here the live certificate must
  // already be known and match; "not yet available" is not enough.
  if (auto code = check_peer_certificate(ctx, true); code.ends()) co_return code;
  auto choice = ctx.app->choose_fixed_verifier(ctx.partner_id);
  pake::HostPake state = pake::host_pake_new(std::move(choice), ctx.host_id.value,
                                             ctx.partner_id.value, *ctx.local_fingerprint,
                                             *ctx.remote_fingerprint, ctx.app->lockout_guard());
  // Three outcomes: true for the user's acceptance, false for an automatic admission, and empty
  // when this is no longer the controlled session, in which case no acceptance is recorded.
  const auto admitted = ctx.app->read([&](const sessao::SessionState& s) -> std::optional<bool> {
    if (!s.controlled || s.controlled->session_id != ctx.session_id) return std::nullopt;
    return s.controlled->accepted_by_user;
  });
  if (admitted) {
    // Only the local user's acceptance completes the assisted slot; an automatic admission is
    // passed as such and never counts as one.
    auto by = *admitted ? pake::AcceptedBy::LocalUser : pake::AcceptedBy::Automatic;
    if (auto r = pake::host_pake_accept_local(state, by); !r) {
      host_logger().warn("falha ao registrar o aceite erro={}", pake::pake_error_fmt(r.error()));
      co_return EndCode::end(EndReason::AuthFailed);
    }
  }
  auto step = pake::host_pake_mark_started(state);
  // Stored before the first step is handled, because `request_local_accept` reads the state from
  // the context and does nothing without it.
  ctx.pake.emplace(std::move(state));
  co_return co_await host_handshake(ctx, std::move(step));
}

// Handles one step's outcome. `Continue` and `Retry` keep the session and may ask the local user,
// `Refused` ends it after a pause, and the remaining case completes authentication.
rt::Task<EndCode> host_handshake(HostContext& ctx, pake::PakeResult<pake::AuthStep> result) {
  if (!result) {
    host_logger().warn("falha no SPAKE2 do host erro={}", pake::pake_error_fmt(result.error()));
    co_return EndCode::end(EndReason::AuthFailed);
  }
  auto& step = result.value();
  if (auto* c = std::get_if<pake::Continue>(&step)) {
    co_await send_control(ctx, std::move(c->messages));
    co_return co_await request_local_accept(ctx);
  }
  if (auto* r = std::get_if<pake::Retry>(&step)) {
    co_await send_control(ctx, std::move(r->messages));
    ctx.app->persist_lockout();
    host_logger().info("senha fixa recusada; a sessão segue esperando o aceite attempts_left={}",
                       r->attempts_left);
    co_return co_await request_local_accept(ctx);
  }
  if (auto* no = std::get_if<pake::Refused>(&step)) {
    co_await send_control(ctx, std::move(no->messages));
    ctx.app->persist_lockout();
    host_logger().info("senha fixa recusada attempts_left={} bloqueou={}", no->attempts_left,
                       no->newly_locked);
    if (no->newly_locked) {
      // The step's own duration wins, then the guard's remaining time, then 0: with no duration in
      // the step and 42 seconds left in the guard, the event carries 42.
      const std::uint64_t secs =
          no->locked_for_secs ? *no->locked_for_secs
                              : pake::lockout_remaining(ctx.app->lockout_guard()).value_or(0);
      host_logger().warn("senha fixa bloqueada segundos={}", secs);
      co_await ctx.app->step_and_run(
          [&](sessao::SessionState&, sessao::StepEnv&, sessao::Outbox& out) {
            sessao::emit_lockout_event(out, sessao::AvisoBloqueio{secs});
          });
    }
    // Dropped before the pause, so the refused exchange cannot be resumed while the session is
    // still open.
    ctx.pake.reset();
    // The refusing auth.result must reach the controller before the session closes.
    co_await pause(ctx.app->executor(), kRefusalPause);
    co_return EndCode::end(EndReason::AuthFailed);
  }
  // `Authenticated` must be the only alternative left; `std::get` throws for any other, so a new
  // kind of step needs its own branch above.
  co_return co_await on_authenticated(ctx, std::get<pake::Authenticated>(step));
}

// Asks the local user at most once per context, and is harmless to call after every step: until
// the conditions hold it returns without marking the question as asked.
rt::Task<EndCode> request_local_accept(HostContext& ctx) {
  if (!ctx.pake || ctx.local_accept_asked) co_return EndCode::none();
  const auto& p = *ctx.pake;
  // The user is asked only when the exchange is still open, the controller has confirmed, no
  // acceptance is recorded and no fixed-password keys are pending, so a password still being tried
  // does not raise a prompt.
  if (p.state() != pake::HostPake::State::InProgress || p.locally_accepted() ||
      !p.controller_confirmed() || p.fixed_keys_pending())
    co_return EndCode::none();
  ctx.local_accept_asked = true;
  host_logger().info("sem a senha fixa: pedindo o aceite local session_id={}", sid(ctx));
  const bool can_ask = ctx.app->read([&](const sessao::SessionState& s) {
    return s.controlled && s.controlled->session_id == ctx.session_id;
  });
  if (!can_ask) co_return EndCode::silent();
  // Set before the task is spawned, so an answer that comes at once already finds the request
  // pending.
  ctx.local_accept_pending = true;
  // Spawned rather than awaited: the user may take long, and the session loop must keep handling
  // messages, including a later successful authentication that clears the request.
  boost::asio::co_spawn(ctx.app->executor(),
                        wait_local_answer(ctx.app, ctx.session_id, ctx.local_answer),
                        boost::asio::detached);
  co_return EndCode::none();
}

}  // namespace ondix::app::host
