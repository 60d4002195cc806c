/*
 * Picks the X11 or Wayland road from two environment variables, and opens the compositor's session
 * over a bus connection made for that call.
 */
#include "capture/wayland/remote_desktop.h"

#include "capture/wayland/dbus_connection.h"
#include "capture/wayland/mutter_remote_desktop.h"

#include <cstdlib>
#include <cstring>

namespace ondix::capture {

DesktopRoad desktop_road(const std::function<const char*(const char*)>& getenv) {
  const char* type = getenv("XDG_SESSION_TYPE");
  if (type != nullptr && std::strcmp(type, "wayland") == 0) return DesktopRoad::Wayland;
  // Reached for a type such as "x11" or "tty" too: a non-empty display name still selects Wayland,
  // while a set but empty one counts as unset.
  const char* display = getenv("WAYLAND_DISPLAY");
  if (display != nullptr && display[0] != '\0') return DesktopRoad::Wayland;
  return DesktopRoad::X11;
}

DesktopRoad desktop_road() {
  return desktop_road([](const char* name) -> const char* { return std::getenv(name); });
}

Result<SharedRemoteDesktop, CaptureError> open_remote_desktop_session(
    const RemoteDesktopOptions& options) {
  auto bus = wayland::DbusConnection::open({}, RemoteDesktopSession::kCallBound);
  if (!bus) return err(CaptureError::os(bus.error()));
  return wayland::open_remote_desktop_on(*bus, options);
}

}  // namespace ondix::capture
