// Mutter's own remote-desktop session (org.gnome.Mutter.RemoteDesktop with a tied
// org.gnome.Mutter.ScreenCast session), and the choice of interface on a given bus.
#pragma once

#include "capture/wayland/dbus_connection.h"
#include "capture/wayland/remote_desktop.h"

#include <memory>

namespace ondix::capture::wayland {

inline constexpr const char* kMutterRemoteDesktopName = "org.gnome.Mutter.RemoteDesktop";

// Opens a session on `bus` (which the session then owns a share of): mutter's interfaces where
// `org.gnome.Mutter.RemoteDesktop` has an owner; otherwise the desktop portal's. Errors as
// `open_remote_desktop_session` says.
Result<SharedRemoteDesktop, CaptureError> open_remote_desktop_on(
    std::shared_ptr<DbusConnection> bus, const RemoteDesktopOptions& options);

// Mutter's session: every monitor recorded (in DisplayConfig's order, cursor as metadata), started,
// each stream's PipeWire node known. Error: `Os` with the failed call's text.
Result<SharedRemoteDesktop, CaptureError> open_mutter_remote_desktop(
    std::shared_ptr<DbusConnection> bus);

}  // namespace ondix::capture::wayland
