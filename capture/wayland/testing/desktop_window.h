// The one test window of a capture test binary that runs inside the headless GNOME session.
//
// Started once, before the first compositor session of the binary, and kept to the end: in the
// headless compositor a window mapped while a screen cast starts, or just after another window
// went away, was at times not painted for tens of seconds, which no test should depend on.
// Fullscreen on the monitor, background #202020, the rectangle 320,200 640x400 (colour changes
// through `set_color`).
#pragma once

#include "tests/wayland/test_window.h"

namespace ondix::capture::testing_wayland {

inline constexpr std::uint32_t kRectX = 320, kRectY = 200, kRectW = 640, kRectH = 400;

inline ondix::testing::WaylandTestWindow& desktop_window() {
  static const std::unique_ptr<ondix::testing::WaylandTestWindow> window =
      ondix::testing::WaylandTestWindow::start(
          {.color = "ff0000", .background = "202020", .rect = "320,200,640,400"});
  return *window;
}

}  // namespace ondix::capture::testing_wayland
