/*
 * Builds the tray's exit steps from whichever states the application has registered, then runs
 * them in a fixed order, each awaited before the next begins. The steps are plain functions, so
 * the sequence reaches the application only through them and skips what was left empty. Errors
 * travel as optional text, where none means success or nothing to do.
 */
#include "app/desktop/bandeja_saida.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/desktop/janelas.h"
#include "app/gravacao/gravador.h"
#include "app/sessao/commands.h"
#include "core/base/log.h"

namespace ondix::app {

namespace asio = boost::asio;

namespace {

spdlog::logger& bandeja_saida_log() { return log::get("ondix_viewer::app::bandeja"); }

asio::awaitable<std::optional<std::string>> end_current_session(
    std::shared_ptr<sessao::AppState> st) {
  // With exceptions turned off, unreadable text parses to a discarded value, which is_object()
  // refuses. A snapshot without a session counts as success, since there is nothing to end.
  const auto snap = nlohmann::json::parse(sessao::state_snapshot_text(*st), nullptr, false);
  if (!snap.is_object() || !snap.contains("sessao") || !snap["sessao"].is_object())
    co_return std::nullopt;
  auto id = sessao::SessionId::parse(snap["sessao"].value("sessionId", std::string()));
  if (!id) co_return std::nullopt;
  auto error = co_await sessao::end_session_locally(st, *id);
  if (!error) co_return std::nullopt;
  co_return std::string(sessao::debug_name(error->codigo));
}

asio::awaitable<std::optional<std::string>> cancel_current_call(
    std::shared_ptr<sessao::AppState> st) {
  co_await sessao::cancel_call(st);
  co_return std::nullopt;
}

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple hands back a wait's error as a value instead of throwing it, so a cancelled timer
  // cannot break off the exit.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

TrayExitSteps tray_exit_steps(const AppHandle& app) {
  TrayExitSteps s;
  if (auto rec = app.state().try_get<gravacao::RecorderState>())
    s.finish_recording = [rec] { return gravacao::finish_active_recording(*rec); };
  // The lambdas hold the state they captured, which keeps it alive until the steps are gone. Both
  // are set together: run_tray_exit tests end_session alone before it calls cancel_call.
  if (auto st = app.state().try_get<sessao::AppState>()) {
    s.end_session = [st] { return end_current_session(st); };
    s.cancel_call = [st] { return cancel_current_call(st); };
  }
  s.wait = pause_for;
  s.exit = [app](int code) { app.exit(code); };
  return s;
}

asio::awaitable<void> run_tray_exit(TrayExitSteps s) {
  bandeja_saida_log().info("saindo pela bandeja");
  if (s.finish_recording) co_await s.finish_recording();
  if (s.end_session) {
    if (auto e = co_await s.end_session())
      bandeja_saida_log().warn("falha ao encerrar a sessão ao sair erro={}", *e);
    if (auto e = co_await s.cancel_call())
      bandeja_saida_log().warn("falha ao cancelar a chamada ao sair erro={}", *e);
    co_await s.wait(std::chrono::milliseconds(400));
  }
  s.exit(0);
}

// The id is taken by value because the coroutine may suspend while the ending still uses it.
asio::awaitable<void> tray_end_session(AppHandle app, std::string session_id) {
  auto ending = app.state().try_get<SessionEnding>();
  if (!ending || !ending->end_session_locally) co_return;
  if (auto e = co_await ending->end_session_locally(session_id))
    bandeja_saida_log().warn("falha ao encerrar a sessão pela bandeja erro={}", *e);
}

}  // namespace ondix::app
