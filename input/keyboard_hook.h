// The desktop's system shortcuts as a keyboard hook sees them: while a hook exists, the key
// combinations the desktop would act on (switching windows with Alt+Tab or Alt+Esc, its menu on
// Ctrl+Esc or a Super key) are taken from the desktop and shown to a procedure, which swallows
// each key event or lets it through to the focused window. Other keys are never taken.
//
// One object per hook thread. The thread that opens the hook calls `run`; `quit` may be called
// from any thread, at any time, until the object is destroyed. When `run` returns the shortcuts
// are given back to the desktop and the connection is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/result.h"

namespace ondix::input {

// The keys of the system shortcuts, in the order in which held keys are released.
enum class SystemKey : std::uint8_t { tab, esc, super_left, super_right };

// USB HID usage (Keyboard/Keypad page) of a system key.
constexpr std::uint16_t hid_usage(SystemKey k) {
  switch (k) {
    case SystemKey::tab:
      return 0x2B;
    case SystemKey::esc:
      return 0x29;
    case SystemKey::super_left:
      return 0xE3;
    case SystemKey::super_right:
      return 0xE7;
  }
  return 0;
}

// One key event that reached the hook.
struct HookKeyEvent {
  // None: a key outside the shortcuts, seen because a captured key still holds the keyboard.
  std::optional<SystemKey> key;
  bool down = false;
  bool alt = false;   // Alt held at the event
  bool ctrl = false;  // Ctrl held at the event
  // Made by a program rather than typed. The X server does not tell core key events apart, so
  // the X11 hook always says false.
  bool injected = false;
};

enum class HookVerdict { pass, swallow };

class KeyboardHook {
 public:
  // Called on the hook thread for each key event; must not throw. A release of a captured key
  // that went straight to the focused window (because an earlier key was let through) is still
  // shown, as a release; its verdict is then without effect.
  using Procedure = std::function<HookVerdict(const HookKeyEvent&)>;

  // Takes the shortcuts on `display` (empty: $DISPLAY) with passive key grabs on the root
  // window, each with every combination of Caps Lock and Num Lock. A combination another
  // program already holds is logged and left to it. Fails with the error text when the display
  // cannot be opened or no combination at all could be taken.
  static Result<std::shared_ptr<KeyboardHook>, std::string> open_x11(
      const std::string& display = {});

  virtual ~KeyboardHook() = default;

  // Shows every key event to `procedure` until `quit`, then gives the shortcuts back. An error
  // text when the connection broke or the shortcuts could not be given back cleanly; the
  // connection is closed either way.
  virtual Result<void, std::string> run(const Procedure& procedure) = 0;

  // Asks `run` to return (before it started: makes it return at once). An error text when the
  // request could not be made.
  virtual std::optional<std::string> quit() = 0;
};

}  // namespace ondix::input
