// Screen capture of one display at a time, with the mouse pointer.
//
// The video thread starts the capture of the display the controller selected and pulls frames
// with a timeout; the input thread only lists displays to find the primary one. The X11
// implementation reads the monitor's rectangle of the root window by MIT-SHM, learns that
// nothing changed from XDamage (so an idle screen costs no CPU while the caller waits), and
// follows the pointer through XFixes (shape) and XInput2 raw motion (position).
//
// Threading: a capture object is owned by one thread at a time (it may be moved to the thread
// that uses it) and is never used from two threads at once. `CursorImage`s handed out by
// `cursor_state` are immutable and may outlive the capture.
//
// Calling order: create; `list_displays` at any time; `start_duplication` before `next_frame`;
// `next_frame` in a loop; `set_compose_cursor` and `cursor_state` between frames;
// `stop_duplication` or destruction at the end.
#pragma once

#include "capture/capture_error.h"
#include "capture/cursor_image.h"
#include "capture/display.h"
#include "core/base/result.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondix::capture {

// One frame in ordinary memory: BGRA, rows from the top, no padding (stride = width × 4).
struct CapturedFrame {
  std::vector<std::uint8_t> data;
  // From the start of the current capture to the moment `next_frame` was entered.
  std::chrono::nanoseconds timestamp{0};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
};

// The pointer relative to the captured display.
struct CursorState {
  SharedCursorImage shape;    // none when the shape could not be read or converted
  std::int32_t x = 0, y = 0;  // the hotspot, from the display's top-left corner
  bool visible = false;       // the pointer is over the captured display
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  virtual ondix::Result<std::vector<Display>, CaptureError> list_displays() = 0;

  // Stops a running capture first (also when the start then fails).
  virtual ondix::Result<void, CaptureError> start_duplication(DisplayId display) = 0;

  // A new frame; none when nothing visible changed within `timeout`; `NotStarted` before a
  // start. A timeout of 4294967295 ms or more waits without limit. After the monitor layout
  // changes the capture is re-attached to the same display and the call returns none; while
  // the display cannot be found again each call reports `AccessLost`.
  virtual ondix::Result<std::optional<CapturedFrame>, CaptureError> next_frame(
      std::chrono::nanoseconds timeout) = 0;

  virtual void stop_duplication() = 0;

  // Whether the pointer is drawn into the frames (initially on). A change is shown by the very
  // next `next_frame`, without waiting.
  virtual void set_compose_cursor(bool on) = 0;

  // None while no capture runs.
  virtual std::optional<CursorState> cursor_state() = 0;
};

// The X11 capture on `x_display` (empty: $DISPLAY). Fails with `Os` when the X server cannot
// be reached or lacks a required extension (MIT-SHM, DAMAGE, XFIXES).
ondix::Result<std::unique_ptr<ScreenCapture>, CaptureError> create_screen_capture(
    const std::string& x_display = {});

}  // namespace ondix::capture
