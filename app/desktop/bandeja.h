// The tray: what it shows (tooltip, icon with the session badge, menu) from the events the core
// sends the main window, and what its menu does. Only a session in which this computer is being
// controlled is shown.
//
// The item itself is a StatusNotifierItem with a com.canonical.dbusmenu menu on the session bus
// (bandeja_dbus.h). It is shown by whatever tray host registers as the StatusNotifierWatcher;
// with none, the program goes on without one and registers when a watcher appears.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/comandos/handle.h"
#include "app/desktop/bandeja_dbus.h"

namespace ondix::app {

enum class TrayPhase { Connecting, Online, Offline };

struct TrayStatus {
  std::optional<std::uint64_t> announced_device_id;
  TrayPhase server_phase = TrayPhase::Connecting;
  struct Session {
    std::string partner_name;
    std::array<std::uint8_t, 16> session_id{};
    bool operator==(const Session&) const = default;
  };
  std::optional<Session> controlled_session;
  bool operator==(const TrayStatus&) const = default;
};

// "731 406 258": a space before every digit with a multiple of three digits after it.
std::string format_device_id(std::uint64_t id);
// Control characters become spaces; past 40 characters, the first 39 and "…".
std::string truncate_tray_name(std::string_view name);
// "Ondix Viewer" and the status line.
std::string tray_status_line(const TrayStatus& s);
std::string tray_tooltip(const TrayStatus& s);
std::vector<TrayMenuItem> build_tray_menu(const TrayStatus& s);
// Applies one event the core sends the main window; true when the status changed.
bool apply_tray_event(TrayStatus& s, std::string_view event, const nlohmann::json& payload);
// The icon with the session badge (a green dot in a white ring at the bottom right corner).
TrayPixels draw_session_badge(TrayPixels icon);
// The program's icon, drawn by us (64 by 64).
TrayPixels default_app_icon();

struct TrayState {
  explicit TrayState(AppHandle a) : app(a) {}
  AppHandle app;
  TrayPixels plain_icon, session_icon;
  std::mutex status_mutex;
  TrayStatus status;
  std::mutex icon_mutex;
  std::unique_ptr<TrayIcon> icon;
  // Whether a tray host shows the item now (closing the main window then only hides it); set as
  // a watcher takes or loses the item.
  std::atomic<bool> shown{false};
  bool registered() const { return shown.load(); }
};

// Creates the item on the session bus; none when no session bus is reachable (logged).
std::shared_ptr<TrayState> open_tray_icon(const AppHandle& app);
void update_tray(TrayState& tray, std::string_view event, const nlohmann::json& payload);
void on_tray_menu(const AppHandle& app, TrayState& tray, std::string_view id);

}  // namespace ondix::app
