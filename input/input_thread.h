// The host's input thread: one operating-system thread "ondix-entrada" per authenticated
// session, owning that session's `InputInjector`.
//
// The session posts `InputCommand`s through a bounded queue and never waits for the injection.
// The thread merges bursts of pointer moves, resolves which display coordinates refer to (the
// selected one, else the primary display), counts what it did and releases every held key and
// button on `Suspend` and at the end. A process-wide registry of running threads lets the
// application release input on exit (`stop_input_thread`).
//
// The end of a session stops its input at once: `End` drops every command still queued (the
// controller's keys, buttons, wheel steps and moves that have not reached the desktop yet) and
// is handled as soon as the command being injected returns; later commands are refused. The
// controller's input beyond `kInputQueueCapacity` queued commands is dropped, logged once per
// episode (when the drops begin, and with their count when input is taken again into a queue
// at most half full), and what the dropped commands would have let go of is released after the
// commands queued before them.
//
// Threading: any thread may post; posting never blocks. Commands are handled strictly in order,
// except that consecutive moves are merged into the last one and `End` overtakes what is queued.
#pragma once

#include "capture/display.h"
#include "capture/screen_capture.h"
#include "input/input_injector.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace ondix::input {

namespace cmd {
// Coordinates are fractions 0..1 of the display the input refers to.
struct Move {
  float x = 0, y = 0;
};
struct Button {
  MouseButtonKind button = MouseButtonKind::Left;
  bool down = false;
  float x = 0, y = 0;
};
struct Wheel {
  std::int32_t dx = 0, dy = 0;
};
struct Key {
  std::uint16_t code = 0;  // USB HID keyboard usage
  bool down = false;
};
// None clears the choice (the primary display is looked up again when needed).
struct SelectDisplay {
  std::optional<DisplayId> display;
};
struct Suspend {};
struct End {};
}  // namespace cmd

using InputCommand = std::variant<cmd::Move, cmd::Button, cmd::Wheel, cmd::Key, cmd::SelectDisplay,
                                  cmd::Suspend, cmd::End>;

// How many of the controller's commands (moves, buttons, wheel steps, keys) may wait for the
// injector; moves queued one after another take one place. The slowest road measured (a
// compositor's remote-desktop session, about 1,400 events a second) injects a full queue in under
// 0.4 s, so the desktop never lags the controller by more than that, while a person's fastest
// bursts (key repeat, a wheel flick, input held back by a network stall) fit many times over.
// The session's own commands (`SelectDisplay`, `Suspend`, `End`) are never dropped.
inline constexpr std::size_t kInputQueueCapacity = 512;

namespace detail {
struct CommandChannel;
}

// Held by the session. Destroying it ends the thread (it posts `End`): what is still queued is
// dropped and everything held is released.
class InputHandle {
 public:
  InputHandle(std::shared_ptr<detail::CommandChannel> channel, std::uint64_t id);
  InputHandle(InputHandle&& other) noexcept;
  InputHandle& operator=(InputHandle&& other) noexcept;
  ~InputHandle();

  std::uint64_t id() const { return id_; }

 private:
  friend void send_input_command(const InputHandle&, InputCommand);
  void close();
  std::shared_ptr<detail::CommandChannel> channel_;
  std::uint64_t id_ = 0;
};

// What a thread needs from the platform; tests replace both.
struct InputThreadDeps {
  std::function<ondix::Result<std::unique_ptr<InputInjector>, InputError>()> make_injector;
  // Lists displays to find the primary one (a temporary capture on X11).
  std::function<ondix::Result<std::vector<capture::Display>, capture::CaptureError>()>
      list_displays;
};

// The XTest injector and the X11 capture's display list on $DISPLAY.
InputThreadDeps default_input_thread_deps();

// Creates the injector and starts the thread. Ids count from 1 across the process.
ondix::Result<InputHandle, InputError> start_input_thread(
    std::optional<DisplayId> initial_display, InputThreadDeps deps = default_input_thread_deps());

// Never blocks. When the thread has gone the command is dropped (logged at DEBUG); the
// controller's input that finds the queue full is dropped (logged at WARN once per episode).
void send_input_command(const InputHandle& handle, InputCommand command);

// Posts `Move` {x / 65535, y / 65535} for a pointer packet's 16-bit coordinates.
void send_pointer_position(const InputHandle& handle, std::uint16_t x, std::uint16_t y);

// Called once by the application on exit: every registered thread is told to end and all of
// them together get one deadline of 1 s to confirm that they released their keys and buttons.
// Never fails; a thread that does not confirm in time is only reported.
void stop_input_thread();

}  // namespace ondix::input
