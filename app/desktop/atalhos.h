// The controller's system-shortcut hook: while this computer controls another one and the main
// window has the focus, the Super keys, Alt+Tab, Alt+Esc and Ctrl+Esc are kept from the local
// desktop and handed to the main page as `ox:tecla-sistema` {code, down} with the key's HID
// usage; the page sends them to the remote side like any other key.
//
// Three pieces: `install_shortcut_hook`, called with the controller state locked whenever the
// controller session or the main window's focus changes; the hook thread "ondix-atalhos", which
// owns the keyboard hook and decides each key event with `system_key_usage`; and the emitter
// thread "ondix-atalhos-emissor", which turns the queued keys into events. Both threads exist
// exactly as long as the `ShortcutHook` guard.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "app/comandos/handle.h"
#include "input/keyboard_hook.h"

namespace ondix::app {

using input::SystemKey;

// Captured keys whose release has not been seen; iterated in release order.
using HeldKeys = std::set<SystemKey>;

struct SystemKeyEvent {
  std::optional<SystemKey> key;  // none: a key that is not part of a shortcut
  bool down = false;
  bool injected = false;
  bool alt = false;
  bool ctrl = false;
  bool in_front = false;  // the main window has the focus
};

struct KeyDecision {
  enum class Kind { pass, swallow, emit } kind = Kind::pass;
  std::uint16_t usage = 0;  // with `emit`: the event to send, the key being swallowed
  bool down = false;
  friend bool operator==(const KeyDecision&, const KeyDecision&) = default;
};

// The hook's decision for one key event; updates `held`. A captured key is swallowed from its
// press to its release whatever happens to the focus in between; its repeats make no events
// and its release makes one. Shift plays no part.
KeyDecision system_key_usage(const SystemKeyEvent& event, HeldKeys& held);

// Opens the keyboard hook on the hook thread; replaced by tests.
using KeyboardHookOpener =
    std::function<ondix::Result<std::shared_ptr<input::KeyboardHook>, std::string>()>;
KeyboardHookOpener default_keyboard_hook_opener();

// The installed hook. Dropping it removes the hook: the hook thread ends (and gives the
// shortcuts back), every key still held gets its release event (in release order), the emitter
// sends what is queued and ends. Blocks the caller until both threads have ended.
class ShortcutHook {
 public:
  ShortcutHook(std::thread hook_thread, std::thread emitter_thread,
               std::shared_ptr<input::KeyboardHook> hook);
  ~ShortcutHook();
  ShortcutHook(ShortcutHook&&) noexcept = default;
  ShortcutHook& operator=(ShortcutHook&&) = delete;
  ShortcutHook(const ShortcutHook&) = delete;

 private:
  std::thread hook_thread_;
  std::thread emitter_thread_;
  std::shared_ptr<input::KeyboardHook> hook_;
};

// What `install_shortcut_hook` reads and keeps of the controller state.
struct ShortcutHookSlot {
  std::optional<ShortcutHook> hook;
  KeyboardHookOpener open = default_keyboard_hook_opener();
};

// Installs the hook when `wanted` and not yet installed, removes it when not `wanted`. Nothing
// is installed while the window "main" does not exist; failures are logged.
void install_shortcut_hook(const AppHandle& app, ShortcutHookSlot& slot, bool wanted);

}  // namespace ondix::app
