/*
 * Reacts to window, session and exit events. Session and focus events change the controller state
 * under its mutex, and the shortcut hook is then worked out anew from both. Closing the main
 * window hides it while the tray is registered, after ending a running controller session. For the
 * indicator the guard in the shared window state decides: while it is set, a close is refused, and
 * a window that was destroyed or is no longer shown is opened again by coroutines on the runtime's
 * executor.
 */
#include "app/desktop/janelas.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>

#include "app/desktop/bandeja.h"
#include "app/gravacao/gravador.h"
#include "core/base/log.h"
#include "input/input_thread.h"

namespace ondix::app {

namespace asio = boost::asio;

namespace {

spdlog::logger& janelas_log() { return log::get("ondix_viewer::app"); }

// The hook is installed exactly while a controller session is active and the main window has
// the focus. Called with the lock held.
void reevaluate_hook(const AppHandle& app, ControllerState& s) {
  install_shortcut_hook(app, s.shortcuts, s.active && s.main_focused->load());
}

// Suspends the coroutine, so no runtime thread is blocked during the wait.
asio::awaitable<void> janelas_pause_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

void hide_main(const AppHandle& app) {
  if (auto err = app.shell.hide("main"))
    janelas_log().warn("falha ao esconder a janela principal erro={}", *err);
  else
    janelas_log().info("janela principal escondida; o app continua na bandeja");
}

// The arguments are taken by value because the coroutine goes on after the event handler that
// started it has returned.
asio::awaitable<void> end_session_on_window_close(AppHandle app, std::string session_id) {
  // Setup registers the session's ending beside the session core.
  if (auto ending = app.state().try_get<SessionEnding>()) {
    janelas_log().info("janela fechada durante a sessão; encerrando session_id={}", session_id);
    if (ending->end_session_locally) {
      if (auto err = co_await ending->end_session_locally(session_id))
        janelas_log().warn("falha ao encerrar a sessão ao fechar a janela erro={}", *err);
    }
  }
  // Reached also when the ending fails or none is registered, so the window goes away in any case.
  if (auto err = app.shell.hide("main"))
    janelas_log().warn("falha ao esconder a janela principal erro={}", *err);
}

asio::awaitable<void> reopen_closed_indicator(AppHandle app,
                                              std::shared_ptr<WindowEventState> state) {
  co_await janelas_pause_for(state->reopen_delay);
  // Read after the pause: if the session let go of the indicator meanwhile, it must stay closed.
  if (!state->indicator_guard->load()) co_return;
  janelas_log().warn("indicador fechado por fora; reabrindo");
  open_indicator_window(app, *state);
}

asio::awaitable<void> reopen_offscreen_indicator(AppHandle app,
                                                 std::shared_ptr<WindowEventState> state) {
  while (state->indicator_guard->load()) {
    co_await janelas_pause_for(state->watchdog_period);
    // The guard may have been cleared during the pause; without this second look an indicator
    // closed on purpose would be opened again.
    if (!state->indicator_guard->load()) co_return;
    if (indicator_window_shown(app, *state)) continue;
    janelas_log().warn("indicador fora da tela; reabrindo");
    open_indicator_window(app, *state);
  }
}

// Shared by the normal exit and the exit before an update. A state that was not registered is
// skipped.
void exit_steps(const AppHandle& app) {
  input::stop_input_thread();
  if (auto cs = app.state().try_get<ControllerState>()) clear_shortcut_hook(*cs);
  if (auto rec = app.state().try_get<gravacao::RecorderState>())
    gravacao::save_recording_on_exit(*rec);
}

}  // namespace

bool is_uuid(std::string_view t) {
  // The 8-4-4-4-12 form: 32 hex digits and 4 dashes make 36. Version and variant digits are not
  // checked.
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  return true;
}

void on_window_event(const AppHandle& app, const std::string& label, const shell::WindowEvent& ev,
                     shell::CloseControl& close) {
  using K = shell::WindowEvent::Kind;
  if (label == "main") {
    if (ev.kind == K::focused || ev.kind == K::unfocused) {
      set_main_window_focus(app, ev.kind == K::focused);
    } else if (ev.kind == K::close_requested) {
      // Hidden to the tray only while a tray host shows the item; otherwise the close ends the
      // program.
      auto tray = app.state().try_get<TrayState>();
      if (!tray || !tray->registered()) return;
      // Decided here because the session's ending runs in a coroutine, while the close has to be
      // answered during this call.
      close.prevent_close();
      std::pair<bool, std::string> active{false, {}};
      if (auto cs = app.state().try_get<ControllerState>()) active = active_controller_session(*cs);
      if (active.first)
        asio::co_spawn(app.runtime.executor(), end_session_on_window_close(app, active.second),
                       asio::detached);
      else
        hide_main(app);
    }
    return;
  }
  if (label != "indicador") return;
  auto state = app.state().try_get<WindowEventState>();
  // With the guard off the indicator closes like an ordinary window, and its moves are not passed
  // on.
  if (!state || !state->indicator_guard->load()) return;
  switch (ev.kind) {
    case K::moved:
      on_indicator_window_event(app, *state, ev.x, ev.y);
      break;
    case K::close_requested:
      close.prevent_close();
      break;
    case K::destroyed:
      asio::co_spawn(app.runtime.executor(), reopen_closed_indicator(app, state), asio::detached);
      break;
    default:
      break;
  }
}

void track_controller_session(const AppHandle& app, ControllerState& cs, std::string_view event,
                              const nlohmann::json& payload) {
  if (event != "ox:sessao" || !payload.is_object()) return;
  // Held to the end, since reevaluate_hook needs it.
  std::lock_guard lock(cs.mutex);
  auto tipo = payload.find("tipo");
  auto sid = payload.find("sessionId");
  if (tipo == payload.end() || !tipo->is_string()) return;
  if (sid == payload.end() || !sid->is_string() || !is_uuid(sid->get_ref<const std::string&>()))
    return;
  std::string id = sid->get<std::string>();
  // Lower case on both sides, so a session started as "AB…" is also ended by "ab…".
  for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto papel = payload.find("papel");
  const bool controller = papel != payload.end() && papel->is_string() && *papel == "controller";
  // Stays false for a start in another role and for the end of a session other than the tracked
  // one; the hook is then left alone.
  bool applies = false;
  if (*tipo == "iniciada" && controller) {
    cs.active = true;
    cs.session_id = id;
    applies = true;
  } else if (*tipo == "encerrada" && cs.active && cs.session_id == id) {
    cs.active = false;
    applies = true;
  }
  if (!applies) return;
  log::get("ondix_viewer::app::controlador").debug("sessão de controlador ativa={}", cs.active);
  reevaluate_hook(app, cs);
}

void set_main_window_focus(const AppHandle& app, bool focused) {
  auto cs = app.state().try_get<ControllerState>();
  if (!cs) return;
  std::lock_guard lock(cs->mutex);
  // exchange returns the previous value, so a repeated report of the same focus does not touch the
  // hook.
  if (cs->main_focused->exchange(focused) == focused) return;
  reevaluate_hook(app, *cs);
}

std::pair<bool, std::string> active_controller_session(ControllerState& s) {
  std::lock_guard lock(s.mutex);
  // The id is kept after a session ends, so it means something only when the first value is true.
  return {s.active, s.session_id};
}

void clear_shortcut_hook(ControllerState& s) {
  std::lock_guard lock(s.mutex);
  // Without this, a later focus event would install the hook again.
  s.active = false;
  s.shortcuts.hook.reset();
}

void on_run_event(const AppHandle& app, const shell::RunEvent& ev) {
  if (ev.kind == shell::RunEvent::Kind::exit) exit_steps(app);
}

void before_update_exit(const AppHandle& app) { exit_steps(app); }

void show_main_window(const AppHandle& app) {
  if (auto err = app.shell.show("main"))
    janelas_log().warn("falha ao mostrar a janela principal erro={}", *err);
}

void start_indicator_watchdog(const AppHandle& app, std::shared_ptr<WindowEventState> state) {
  // Set the guard before calling: the coroutine ends as soon as it finds it cleared. It shares
  // ownership of the state until then.
  asio::co_spawn(app.runtime.executor(), reopen_offscreen_indicator(app, std::move(state)),
                 asio::detached);
}

}  // namespace ondix::app
