// The session core's UI shell over the program's windows: its only way to them. Built by setup
// over the application handle and the desktop states it updates; shared by the application state
// and the subsystems that emit events. Safe from any thread.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/comandos/handle.h"
#include "app/sessao/ui_shell.h"

namespace ondix::app {

struct ControllerState;
struct TrayState;
struct WindowEventState;

// The desktop states that the session's events update, built by setup before the UI shell.
struct InterfaceJanelasDeps {
  std::shared_ptr<WindowEventState> windows;    // never null
  std::shared_ptr<ControllerState> controller;  // never null
  std::shared_ptr<TrayState> tray;              // null: no tray
};

class InterfaceJanelas final : public sessao::UiShell {
 public:
  InterfaceJanelas(AppHandle app, InterfaceJanelasDeps deps) : app_(app), deps_(std::move(deps)) {}

  // Tray update, controller-session tracking, main window forward for "ox:pedido" and
  // "ox:bloqueio", then the event to every window.
  void notify_session_ui(std::string_view event, const nlohmann::json& payload) override;
  // The event to the main window only.
  void emit_to_main(std::string_view event, const nlohmann::json& payload) override;
  // On: the guard is set, the indicator opens and its watchdog starts. Off: the guard is cleared
  // and an existing indicator is closed.
  void open_indicator(bool on) override;
  // Clears the guard and leaves the indicator open, shown and focused for the user to close.
  void release_indicator() override;

  const AppHandle& app() const { return app_; }

 private:
  AppHandle app_;
  InterfaceJanelasDeps deps_;
};

}  // namespace ondix::app
