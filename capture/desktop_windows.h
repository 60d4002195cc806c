// The desktop as the program's own windows need it: the monitors with their scale, the top-level
// windows of the browser, found by their class and title, moved, sized and asked whether they are
// minimized, and the keyboard focus.
//
// Positions are physical pixels of the virtual desktop (root-window coordinates); a window's
// position is the outer top-left corner of its frame (the window manager's frame where there is
// one). Every operation may be called from any thread; an implementation serialises them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace ondix::capture {

struct MonitorArea {
  std::int32_t left = 0, top = 0;
  std::int32_t width = 0, height = 0;
  double scale = 1.0;  // physical pixels per logical pixel
  bool primary = false;
  friend bool operator==(const MonitorArea&, const MonitorArea&) = default;
};

struct ScreenPoint {
  std::int32_t x = 0, y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

struct ScreenSize {
  std::int32_t width = 0, height = 0;
  friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

// Which window: its WM_CLASS class, and the start of its title (_NET_WM_NAME, else WM_NAME).
struct WindowMatch {
  std::string wm_class;
  std::string title_prefix;
};

using DesktopWindowId = std::uint64_t;

class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;

  // The active monitors in the server's order; exactly one is primary when there is any (the one
  // the server names, else the first).
  virtual Result<std::vector<MonitorArea>, std::string> monitors() = 0;
  // The top-level window that matches, the topmost when several do; none when none does.
  virtual std::optional<DesktopWindowId> find_window(const WindowMatch& match) = 0;
  // Every top-level window of the class `wm_class`, whatever its title, mapped or not.
  virtual std::vector<DesktopWindowId> windows_of_class(const std::string& wm_class) = 0;
  // Whether the window is mapped and so are the windows around it (a frame): it is on the screen
  // unless it lies outside every monitor.
  virtual Result<bool, std::string> is_viewable(DesktopWindowId window) = 0;
  virtual Result<ScreenPoint, std::string> outer_position(DesktopWindowId window) = 0;
  // Asks for the window's outer top-left corner to be at `to`.
  virtual Result<void, std::string> move(DesktopWindowId window, ScreenPoint to) = 0;
  virtual Result<bool, std::string> is_minimized(DesktopWindowId window) = 0;
  virtual Result<void, std::string> unminimize(DesktopWindowId window) = 0;
  // The window's own size, without a window manager's frame.
  virtual Result<ScreenSize, std::string> size(DesktopWindowId window) = 0;
  // Asks for the window's own size to be `to`.
  virtual Result<void, std::string> resize(DesktopWindowId window, ScreenSize to) = 0;
  // Where the keyboard focus is: a window, or kNoFocus / kFocusFollowsPointer.
  virtual Result<DesktopWindowId, std::string> focus() = 0;
  // The class (WM_CLASS) of the top-level window that holds the keyboard focus; none when the
  // focus is on no window, or on a window that names no class.
  virtual Result<std::optional<std::string>, std::string> focus_class() = 0;
  // Whether the keyboard focus is in `window`: on it, on a window inside it, or on its frame.
  virtual Result<bool, std::string> has_focus(DesktopWindowId window) = 0;
  // Gives the keyboard focus to `window` (or kNoFocus / kFocusFollowsPointer) without raising it.
  virtual Result<void, std::string> set_focus(DesktopWindowId window) = 0;
};

// The focus values that name no window.
inline constexpr DesktopWindowId kNoFocus = 0;
inline constexpr DesktopWindowId kFocusFollowsPointer = 1;

// On the X server `x_display` (empty: $DISPLAY); monitors from XRandR, scale from Xft.dpi / 96.
Result<std::unique_ptr<DesktopWindows>, std::string> create_desktop_windows(
    const std::string& x_display = {});

}  // namespace ondix::capture
