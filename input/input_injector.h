// Synthetic keyboard and mouse input on this computer's desktop.
//
// The input thread owns one injector per session and calls it once per command. The injector
// places the pointer at a fraction of one display, types keys by their USB HID usage (never by
// character), remembers which keys and buttons it holds so that `release_all` can let go of all
// of them, and refuses the combinations that would leave the session or the desktop: Ctrl+Alt+Del,
// Ctrl+Alt+Backspace (ends the X session) and Ctrl+Alt+F1…F12 (switches the console away).
//
// Threading: an injector is used by one thread only. Destruction runs `release_all`.
#pragma once

#include "core/base/result.h"
#include "input/input_error.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ondix::capture {
class RemoteDesktopSession;
}

namespace ondix::input {

// The order in which `release_all` releases buttons.
enum class MouseButtonKind { Left, Right, Middle };

using InputResult = ondix::Result<void, InputError>;

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Moves the pointer to (x, y), fractions 0..1 of `display` (NaN counts as 0; clamped).
  virtual InputResult move(float x, float y, DisplayId display) = 0;
  // A press of a button already held, or a release of one not held, sends nothing.
  virtual InputResult button(MouseButtonKind button, bool down) = 0;
  // Wheel units of 120 a notch; positive dy scrolls up, positive dx to the right.
  virtual InputResult wheel(std::int32_t dx, std::int32_t dy) = 0;
  // `code` is a usage of the USB HID keyboard page.
  virtual InputResult key(std::uint16_t code, bool down) = 0;
  // Releases every key (ascending usage), then every button, in one batch.
  virtual InputResult release_all() = 0;
};

// The XTest injector on `x_display` (empty: $DISPLAY). `PermissionDenied` when the server does
// not offer XTEST; `Os` when it cannot be reached.
ondix::Result<std::unique_ptr<InputInjector>, InputError> create_input_injector(
    const std::string& x_display = {});

// The injector of a Wayland session, through the compositor's remote-desktop `session` (shared
// with the capture). Displays are the session's streams, numbered as the capture numbers them.
// `PermissionDenied` when the session may drive neither pointer nor keyboard (the portal's
// dialog left remote interaction off), and for the events of a device it was not granted; `Os`
// with the compositor's reason when a call fails or the session has closed. The session's
// keyboard is made to exist here, before the controller's first key (see the source).
ondix::Result<std::unique_ptr<InputInjector>, InputError> create_input_injector_wayland(
    std::shared_ptr<capture::RemoteDesktopSession> session);

}  // namespace ondix::input
