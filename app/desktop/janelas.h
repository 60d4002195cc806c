// The program's two windows and its exit: the main window ("main") hides instead of closing
// while a tray exists (ending a session this computer controls first); the indicator window
// ("indicador") cannot be closed or lost while its guard is set; the controller-session record
// switches the system-shortcut hook; the exit steps run at the end of the event loop and before
// an update is installed.
//
// Window and run events arrive on the shell's event loop; `track_controller_session` comes from
// the effect runner's task; `ControllerState`'s lock serialises them.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/comandos/handle.h"
#include "app/desktop/atalhos.h"
#include "app/desktop/indicador.h"

namespace ondix::app {

struct WindowEventState {
  std::optional<std::filesystem::path> webview_dir;
  std::filesystem::path profile_dir;
  std::shared_ptr<std::atomic<bool>> indicator_guard = std::make_shared<std::atomic<bool>>(false);
  // The indicator's move record: when it was last created, and one step per accepted move (a
  // delayed save writes only while no later move came).
  std::shared_ptr<IndicatorOpenedAt> opened_at = std::make_shared<IndicatorOpenedAt>();
  std::shared_ptr<std::atomic<std::uint64_t>> move_generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<IndicatorDesktop> indicator_desktop = std::make_shared<IndicatorDesktop>();
  // Waits of the indicator's re-opening; shortened by tests.
  std::chrono::milliseconds reopen_delay{300};
  std::chrono::milliseconds watchdog_period{2000};
};

struct ControllerState {
  std::mutex mutex;
  ShortcutHookSlot shortcuts;  // the system-shortcut hook, installed while both below hold
  bool active = false;
  std::string session_id;
  // Whether the main window has the focus: the program's one record of it, set by the window's
  // focus events; setup hands the same flag to the file engine, whose clipboard thread writes
  // received texts only while it is set.
  std::shared_ptr<std::atomic<bool>> main_focused = std::make_shared<std::atomic<bool>>(false);
};

// Ends a session locally (the session core registers it): an error text, or none.
struct SessionEnding {
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string session_id)>
      end_session_locally;
};

void on_window_event(const AppHandle& app, const std::string& label, const shell::WindowEvent& ev,
                     shell::CloseControl& close);
void track_controller_session(const AppHandle& app, ControllerState& state, std::string_view event,
                              const nlohmann::json& payload);
void set_main_window_focus(const AppHandle& app, bool focused);
std::pair<bool, std::string> active_controller_session(ControllerState& state);
// Ends the controller session's record and removes the system-shortcut hook (exit, update).
void clear_shortcut_hook(ControllerState& state);
void on_run_event(const AppHandle& app, const shell::RunEvent& ev);
void before_update_exit(const AppHandle& app);

// Brings the main window forward (opening it again when it was hidden or closed).
void show_main_window(const AppHandle& app);

// Started, not awaited, by the open-indicator operation: reopens a missing or invisible indicator
// window every watchdog period while the guard is set (`indicator_window_shown`).
void start_indicator_watchdog(const AppHandle& app, std::shared_ptr<WindowEventState> state);

// True for a hyphenated UUID (8-4-4-4-12 hexadecimal digits).
bool is_uuid(std::string_view text);

}  // namespace ondix::app
