// The only way from the session core to the windows. One implementation, built by the shell
// over the application handle; shared by the application state, the transfer engine, the
// recent-connections list and the recording notice. Every operation returns before the effect
// runner goes on with its next entry; failures are logged by the implementation.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace ondix::app::sessao {

class UiShell {
 public:
  virtual ~UiShell() = default;
  // Tray update, controller-session tracking (shortcut hook), main window forward for
  // "ox:pedido" and "ox:bloqueio", then the event to every window.
  virtual void notify_session_ui(std::string_view event, const nlohmann::json& payload) = 0;
  // The event to the main window only.
  virtual void emit_to_main(std::string_view event, const nlohmann::json& payload) = 0;
  // On: store the indicator guard, open the indicator window and its watchdog. Off: close it.
  virtual void open_indicator(bool on) = 0;
  // Clear the guard; the indicator stays open, closable, shown and focused.
  virtual void release_indicator() = 0;
};

}  // namespace ondix::app::sessao
