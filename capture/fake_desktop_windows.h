// A desktop held in memory for tests: monitors and windows set by the test, moves recorded.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "capture/desktop_windows.h"

namespace ondix::capture::testing {

// Answers the window interface from public fields that a test fills in, and logs the changes
// requested through it. The overridden methods lock `mutex`, so a test that touches the fields
// while another thread uses the object must hold it too. The mutex is not recursive: calling a
// method while holding it would deadlock.
class FakeDesktopWindows final : public DesktopWindows {
 public:
  struct Window {
    WindowMatch identity;  // its class and whole title
    ScreenPoint position;
    bool minimized = false;
    ScreenSize size{};
    bool viewable = true;
  };

  std::mutex mutex;
  // When set, `monitors` fails with this text instead of giving the list.
  std::optional<std::string> monitors_error;
  std::vector<MonitorArea> monitor_list;
  // Ordered by id, which decides the results of both window searches.
  std::map<DesktopWindowId, Window> windows;
  // Checked before the window is looked up, so it is returned even for an unknown id.
  std::optional<std::string> minimized_error;
  // Successful moves in call order; one for an unknown window leaves no entry.
  std::vector<std::pair<DesktopWindowId, ScreenPoint>> moves;
  // Counts successful calls, including those for a window that was not minimized.
  int unminimized = 0;
  std::vector<std::pair<DesktopWindowId, ScreenSize>> resizes;
  DesktopWindowId focused = kFocusFollowsPointer;  // a window of `windows`, or another one
  std::vector<DesktopWindowId> focus_given;

  Result<std::vector<MonitorArea>, std::string> monitors() override {
    std::lock_guard lock(mutex);
    if (monitors_error) return err(*monitors_error);
    // Handed out as set, so the test itself must mark exactly one monitor as primary.
    return monitor_list;
  }
  // The loop runs on after a match, so the highest id stands for the topmost window: if 5 and 9
  // both match, 9 is returned. An empty prefix matches each title of the class.
  std::optional<DesktopWindowId> find_window(const WindowMatch& m) override {
    std::lock_guard lock(mutex);
    std::optional<DesktopWindowId> found;
    for (auto& [id, w] : windows)
      if (w.identity.wm_class == m.wm_class && w.identity.title_prefix.starts_with(m.title_prefix))
        found = id;
    return found;
  }
  std::vector<DesktopWindowId> windows_of_class(const std::string& wm_class) override {
    std::lock_guard lock(mutex);
    std::vector<DesktopWindowId> out;
    for (auto& [id, w] : windows)
      if (w.identity.wm_class == wm_class) out.push_back(id);
    return out;
  }
  Result<bool, std::string> is_viewable(DesktopWindowId id) override {
    std::lock_guard lock(mutex);
    auto it = windows.find(id);
    if (it == windows.end()) return err(std::string("janela inexistente"));
    // Independent of `minimized`: restoring a window does not change this flag, so a test sets
    // both.
    return it->second.viewable;
  }
  Result<ScreenPoint, std::string> outer_position(DesktopWindowId id) override {
    std::lock_guard lock(mutex);
    auto it = windows.find(id);
    if (it == windows.end()) return err(std::string("janela inexistente"));
    return it->second.position;
  }
  Result<void, std::string> move(DesktopWindowId id, ScreenPoint to) override {
    std::lock_guard lock(mutex);
    auto it = windows.find(id);
    if (it == windows.end()) return err(std::string("janela inexistente"));
    // Takes effect at once and exactly, with no window manager to adjust it; a following
    // `outer_position` returns `to`.
    it->second.position = to;
    moves.emplace_back(id, to);
    return {};
  }
  Result<bool, std::string> is_minimized(DesktopWindowId id) override {
    std::lock_guard lock(mutex);
    if (minimized_error) return err(*minimized_error);
    auto it = windows.find(id);
    if (it == windows.end()) return err(std::string("janela inexistente"));
    return it->second.minimized;
  }
  Result<void, std::string> unminimize(DesktopWindowId id) override {
    std::lock_guard lock(mutex);
    auto it = windows.find(id);
    if (it == windows.end()) return err(std::string("janela inexistente"));
    it->second.minimized = false;
    ++unminimized;
    return {};
  }
  Result<ScreenSize, std::string> size(DesktopWindowId id) override {
    std::lock_guard lock(mutex);
    auto it = windows.find(id);
    if (it == windows.end()) return err(std::string("janela inexistente"));
    return it->second.size;
  }
  Result<void, std::string> resize(DesktopWindowId id, ScreenSize to) override {
    std::lock_guard lock(mutex);
    auto it = windows.find(id);
    if (it == windows.end()) return err(std::string("janela inexistente"));
    it->second.size = to;
    resizes.emplace_back(id, to);
    return {};
  }
  Result<DesktopWindowId, std::string> focus() override {
    std::lock_guard lock(mutex);
    return focused;
  }
  Result<std::optional<std::string>, std::string> focus_class() override {
    std::lock_guard lock(mutex);
    auto it = windows.find(focused);
    // Covers the two focus values that name no window, as long as the test does not use them as
    // keys, and a focused window foreign to the map.
    if (it == windows.end()) return std::optional<std::string>();
    return std::optional(it->second.identity.wm_class);
  }
  Result<bool, std::string> has_focus(DesktopWindowId id) override {
    std::lock_guard lock(mutex);
    // Plain id comparison: inner windows and frames are not modelled, and an unknown id gives
    // false rather than an error.
    return focused == id;
  }
  Result<void, std::string> set_focus(DesktopWindowId id) override {
    std::lock_guard lock(mutex);
    // Stored without a lookup, so `kNoFocus`, `kFocusFollowsPointer` and ids outside `windows` are
    // accepted and logged as well.
    focused = id;
    focus_given.push_back(id);
    return {};
  }
};

}  // namespace ondix::capture::testing
