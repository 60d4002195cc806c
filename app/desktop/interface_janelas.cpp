/*
 * Passes the session's events and its orders for the indicator on to the windows. An event first
 * updates the tray and the controller state and is then sent to all windows. The indicator's guard
 * is shared with the window event handler and the watchdog, which act only while it is set.
 */
#include "app/desktop/interface_janelas.h"

#include "app/desktop/bandeja.h"
#include "app/desktop/janelas.h"
#include "core/base/log.h"

namespace ondix::app {
namespace {
spdlog::logger& interface_janelas_log() { return log::get("ondix_viewer::app"); }
}  // namespace

void InterfaceJanelas::notify_session_ui(std::string_view event, const nlohmann::json& payload) {
  if (event == "ox:servidor")
    interface_janelas_log().info("estado do servidor fase={}",
                                 payload.value("fase", std::string()));
  if (deps_.tray) update_tray(*deps_.tray, event, payload);
  track_controller_session(app_, *deps_.controller, event, payload);
  if (event == "ox:bloqueio" || event == "ox:pedido") show_main_window(app_);
  app_.shell.emit_all(event, payload);
}

void InterfaceJanelas::emit_to_main(std::string_view event, const nlohmann::json& payload) {
  app_.shell.emit_to("main", event, payload);
}

void InterfaceJanelas::open_indicator(bool on) {
  // Changed before the window is touched: with the guard still set, closing the indicator would
  // make the destroyed event open it again.
  deps_.windows->indicator_guard->store(on);
  if (on) {
    open_indicator_window(app_, *deps_.windows);
    start_indicator_watchdog(app_, deps_.windows);
    return;
  }
  if (!app_.shell.has_window("indicador")) return;
  if (auto err = app_.shell.close("indicador"))
    interface_janelas_log().warn("falha ao fechar o indicador erro={}", *err);
}

void InterfaceJanelas::release_indicator() {
  // Cleared first, so that the user's close is no longer refused.
  deps_.windows->indicator_guard->store(false);
  if (!app_.shell.has_window("indicador")) return;
  // A browser window is always closable; showing it brings it forward or opens it again.
  (void)app_.shell.show("indicador");
}

}  // namespace ondix::app
