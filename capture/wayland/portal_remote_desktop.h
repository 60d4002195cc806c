// The desktop portal's remote-desktop session (org.freedesktop.portal.RemoteDesktop with
// org.freedesktop.portal.ScreenCast sources on the same session), for compositors other than
// mutter.
//
// The portal asks the person at this computer: its dialog comes with the start, and the session
// opens only once they accept. What they allowed decides the session's shape:
// - RemoteDesktop present: keyboard and pointer asked for; `input_grant()` is what the dialog
//   granted (GNOME's "allow remote interaction" switch left off grants nothing: view-only).
// - RemoteDesktop absent, ScreenCast present: a picture-only session (no input at all). So too
//   where RemoteDesktop is offered but its request fails in a step other than the person's
//   refusal (a backend that cannot serve it answers 2): the session is asked again as ScreenCast.
// - Neither (no portal on the bus, or a portal without them): `Os` with the reason.
// A declined dialog is `PermissionDenied`; so is one nobody answers within the dialog bound
// (the request is then withdrawn from the portal): in both cases the person at this computer did
// not allow the sharing, and trying again cannot change that without them.
//
// The restore token: kept where the portal lets this kind of session persist (ScreenCast
// version 4 for a picture-only session, RemoteDesktop version 2 for a remote-desktop one; the
// portal refuses persistence on a remote-desktop session's screen-cast sources). Each token
// serves once: the portal's answer brings the next, handed to `store_restore_token`. The token is
// a capability and never logged.
//
// The pointer is asked for as stream metadata where the portal offers that cursor mode, embedded
// in the frames otherwise (then every stream says `cursor_embedded`). The portal's clipboard is
// newer than the portals this targets: `has_clipboard()` is false.
#pragma once

#include "capture/wayland/dbus_connection.h"
#include "capture/wayland/remote_desktop.h"

#include <chrono>
#include <memory>

namespace ondix::capture::wayland {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";

// The first call may start the portal on demand (D-Bus activation, which starts its backends
// too): it is given this long rather than `kCallBound`.
inline constexpr std::chrono::seconds kPortalStartBound{20};

// Opens a session through the portal on `bus` (which the session then owns a share of), waiting
// at most `options.dialog_bound` for the dialog (the steps before it, which ask nobody, at least
// `kCallBound`).
Result<SharedRemoteDesktop, CaptureError> open_portal_remote_desktop(
    std::shared_ptr<DbusConnection> bus, const RemoteDesktopOptions& options);

}  // namespace ondix::capture::wayland
