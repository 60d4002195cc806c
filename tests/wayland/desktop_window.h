// The one test window of a test binary that runs inside the headless GNOME session.
//
// Started by the first call (make it before the binary's first compositor session) and kept to
// the end: one window for every case keeps the cases free of each other's windows coming and
// going.
// Fullscreen on the monitor, background #202020, the rectangle 320,200 640x400 (colour changes
// through `set_color`).
#pragma once

#include "tests/wayland/test_window.h"

namespace ondix::testing {

inline constexpr std::uint32_t kRectX = 320, kRectY = 200, kRectW = 640, kRectH = 400;

inline WaylandTestWindow& desktop_window() {
  static const std::unique_ptr<WaylandTestWindow> window = WaylandTestWindow::start(
      {.color = "ff0000", .background = "202020", .rect = "320,200,640,400"});
  return *window;
}

}  // namespace ondix::testing
