// The session indicator window ("indicador"): opened at the place where the user left it, or at
// the default place on the primary monitor, and its place saved 600 ms after the last move the
// user made.
//
// The browser is asked to open the window at its place and size; where it does not (a browser
// already running opens the window at a place of its own, and at the size of the window it was
// started with), the window is moved there and sized once it is mapped. The browser gives every
// window it opens the keyboard focus, once the window is mapped, which a busy machine may delay
// by seconds; the indicator gives it back to the window that had it, without raising that one.
// All this needs an X server: without one the window manager decides.
//
// Threads: `open_indicator_window` runs on the effect runner's task or the watch tasks,
// `on_indicator_window_event` on the shell's main thread; the delayed saves run on the
// asynchronous runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/comandos/handle.h"
#include "app/desktop/indicador_lugar.h"
#include "capture/desktop_windows.h"

namespace ondix::app {

struct WindowEventState;

inline constexpr const char* kIndicatorLabel = "indicador";
inline constexpr const char* kIndicatorTitle = "Ondix Viewer — Sessão ativa";
// The window's own size, in logical pixels.
inline constexpr int kIndicatorWidth = 360;
inline constexpr int kIndicatorHeight = 240;
// A place is saved this long after the last accepted move.
inline constexpr std::chrono::milliseconds kIndicatorSaveDelay{600};

// When the indicator was last created; moves within its first second are not the user's.
struct IndicatorOpenedAt {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> at;
};

// What the indicator uses besides the shell: the desktop (monitors, its browser window), the
// clock and delayed calls. Tests replace them.
struct IndicatorDesktop {
  using Clock = std::chrono::steady_clock;
  // The desktop's windows; connected to $DISPLAY's X server when first needed unless set.
  std::shared_ptr<capture::DesktopWindows> windows;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Runs a call after a delay; empty: a timer on the asynchronous runtime.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
  // How often, and how long after the launch, a new window is looked for on the desktop and the
  // keyboard focus is watched: a browser on a busy machine has been seen to map its window
  // seconds after the launch, and a minute leaves room for far worse without watching for ever.
  std::chrono::milliseconds find_interval{100};
  std::chrono::milliseconds find_limit{60000};
  // How often a keyboard focus the browser gave its windows goes back, and how long the watch
  // lasts after the focus last went back, or after the new window appeared and its page
  // connected: the browser activates the windows it opens once they are mapped, and the window
  // must not take the keys the user is typing elsewhere.
  std::chrono::milliseconds focus_interval{20};
  std::chrono::milliseconds focus_watch{1500};

  std::mutex mutex;
  bool connect_tried = false;
  std::optional<capture::DesktopWindowId> window;  // the current indicator's, once found
  std::uint64_t creations = 0;                     // a newer window ends an older one's search
};

// Creates the indicator, or shows the existing one again where it is. Failures are logged.
void open_indicator_window(const AppHandle& app, const WindowEventState& state);

// Whether the indicator window is shown, judged by the window: the shell keeps it (not hidden,
// closed or lost) and, on an X server, once it has appeared it is still mapped and not minimized.
// A window still being opened counts as shown: a busy browser maps it, and its page connects,
// seconds after the launch.
bool indicator_window_shown(const AppHandle& app, const WindowEventState& state);

// A move of the indicator to (x, y) while a session holds it: saved after the delay unless it
// is ignored or a later move comes first.
void on_indicator_window_event(const AppHandle& app, const WindowEventState& state, int x, int y);

// Writes the place into the position file in `folder` (created when missing) through a
// temporary file, readable by this user only, and logs. The error's text, or none.
std::optional<std::string> save_indicator_position(const std::filesystem::path& folder, int x,
                                                   int y);

}  // namespace ondix::app
