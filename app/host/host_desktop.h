// The desktop road of a host session: which way its capture, input and clipboard reach this
// computer's desktop, and what both sides are told when the picture or the input cannot be had.
//
// In an X11 session nothing is opened here: the video source, the input thread and the clipboard
// take their X11 defaults. In a Wayland session one compositor session is opened per host
// session, after authentication (never for an unauthenticated peer: the portal asks this
// computer's user), and handed to the capture, the injector and the clipboard; it ends with the
// host session, after the video and input threads let go of it.
#pragma once

#include "capture/screen_capture.h"
#include "capture/wayland/remote_desktop.h"
#include "core/base/runtime.h"
#include "core/protocol/control_records.h"
#include "input/input_injector.h"
#include "input/input_thread.h"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace ondix::app::host {

struct HostContext;

// How a host session reaches the compositor; the program sets the real ones, tests their fakes.
struct DesktopRoadDeps {
  // The session's road; empty: X11.
  std::function<capture::DesktopRoad()> road;
  // Opens the compositor's session; blocks (a portal's dialog waits for this computer's user).
  // Empty: no road exists (an `Os` error).
  std::function<ondix::Result<capture::SharedRemoteDesktop, capture::CaptureError>()> open;
  std::function<ondix::Result<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError>(
      capture::SharedRemoteDesktop)>
      make_capture;
  std::function<ondix::Result<std::unique_ptr<input::InputInjector>, input::InputError>(
      capture::SharedRemoteDesktop)>
      make_injector;
};

// Why the controller gets no picture, as this computer's page names it.
enum class ScreenLoss {
  Permission,   // the compositor or this computer's user refused the recording
  Unavailable,  // no way to record the screen here (no compositor interface, a failed call)
  Interrupted,  // the recording ended during the session (the sharing was stopped)
};
ScreenLoss screen_loss_of(const capture::CaptureError& error);
// The video source's failure text, which carries the capture error's text.
ScreenLoss screen_loss_of_text(std::string_view error);
std::string_view screen_loss_name(ScreenLoss loss);
// The reason the controller's display list carries for a loss.
protocol::ScreenUnavailable screen_unavailable_of(ScreenLoss loss);

// The displays a compositor session's streams are, as the input thread lists them.
std::vector<capture::Display> compositor_displays(const capture::RemoteDesktopSession& desktop);

// The input thread over the compositor session: `make_injector` on it, its streams as displays.
input::InputThreadDeps compositor_input_deps(capture::SharedRemoteDesktop desktop,
                                             const DesktopRoadDeps& deps);

// After authentication: opens the road (Wayland), starts the screen video on the primary
// display, the file service and the input thread. A picture that cannot start is told to both
// sides (`tell_no_screen`); a session granted no pointer and no keyboard runs view-only, which
// both sides are told too (this computer's page, and the controller's display lists).
rt::Task<void> start_session_media(HostContext& ctx);

// Tells the controller that no picture comes and why (an empty "displays.list" with its reason,
// which its page shows as the screen that cannot be shown) and this computer's page why. At most
// once while no picture runs.
rt::Task<void> tell_no_screen(HostContext& ctx, ScreenLoss loss);
// A picture runs again after `tell_no_screen`: this computer's page is told.
void tell_screen_back(HostContext& ctx);

// Whether the road's picture is gone for good (the compositor closed its session): no restart
// can bring it back.
bool screen_gone_for_good(const HostContext& ctx);

}  // namespace ondix::app::host
