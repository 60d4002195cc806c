#include "app/desktop/indicador.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app/desktop/janelas.h"
#include "core/base/log.h"
#include "core/base/small_file.h"

namespace ondix::app {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

spdlog::logger& ilog() { return log::get("ondix_viewer::app::indicador"); }

// The browser names its windows with the program's class.
constexpr const char* kBrowserWindowClass = "ondix-viewer";

std::shared_ptr<capture::DesktopWindows> desktop_of(IndicatorDesktop& d) {
  std::lock_guard lock(d.mutex);
  if (!d.windows && !d.connect_tried) {
    d.connect_tried = true;
    auto made = capture::create_desktop_windows();
    if (made)
      d.windows = std::move(*made);
    else
      ilog().debug("sem servidor X; o indicador abre onde o gerenciador de janelas quiser erro={}",
                   made.error());
  }
  return d.windows;
}

void run_after(const AppHandle& app, IndicatorDesktop& d, std::chrono::milliseconds delay,
               std::function<void()> fn) {
  if (d.after) return d.after(delay, std::move(fn));
  auto timer = std::make_shared<boost::asio::steady_timer>(app.runtime.executor(), delay);
  timer->async_wait([timer, fn = std::move(fn)](boost::system::error_code ec) {
    if (!ec) fn();
  });
}

std::optional<Posicao> read_saved_position(const fs::path& folder) {
  auto text = base::read_small_file(folder / kIndicatorPositionFile);
  if (!text) return std::nullopt;
  return decode_posicao(*text);
}

// The indicator's window on the desktop: the one found after its creation, else looked for now.
std::optional<capture::DesktopWindowId> indicator_window(IndicatorDesktop& d,
                                                         capture::DesktopWindows& desk) {
  {
    std::lock_guard lock(d.mutex);
    if (d.window) return d.window;
  }
  return desk.find_window({kBrowserWindowClass, kIndicatorTitle});
}

struct Placement {
  AppHandle app;
  std::shared_ptr<IndicatorDesktop> desktop;
  std::shared_ptr<capture::DesktopWindows> windows;
  std::shared_ptr<IndicatorOpenedAt> opened_at;
  std::optional<capture::ScreenPoint> to;
  capture::ScreenSize size;
  std::optional<capture::DesktopWindowId> focus_before;
  std::uint64_t creation = 0;
  Clock::time_point give_up;
  // The browser's windows before this one was asked for: a new one is this window, also before
  // its page has given it its title.
  std::vector<capture::DesktopWindowId> known;
  std::atomic<bool> appeared{false};  // mapped, seen by the search
  // Until when the focus is watched: the browser's activation is over a while after it was undone
  // last, or after the window appeared and its page connected.
  std::optional<Clock::time_point> watch_until;
};

bool superseded(const Placement& p) {
  std::lock_guard lock(p.desktop->mutex);
  return p.desktop->creations != p.creation;
}

// The new window: the one with the indicator's title, else one of the browser's that was not
// there before and is mapped (the browser shows the window before the page sets its title).
std::optional<capture::DesktopWindowId> find_new_window(const Placement& p) {
  if (auto titled = p.windows->find_window({kBrowserWindowClass, kIndicatorTitle})) return titled;
  std::optional<capture::DesktopWindowId> found;
  for (auto w : p.windows->windows_of_class(kBrowserWindowClass)) {
    if (std::find(p.known.begin(), p.known.end(), w) != p.known.end()) continue;
    if (auto v = p.windows->is_viewable(w); v && *v) found = w;
  }
  return found;
}

// Whether the keyboard focus is in one of the browser's windows that were there before the launch
// (its main window): there only the person puts it.
bool focus_in_known(const Placement& p) {
  for (auto w : p.known)
    if (auto in = p.windows->has_focus(w); in && *in) return true;
  return false;
}

// Watches the keyboard focus from the launch: the browser activates the window it opens once it
// is mapped, and on an X server without a window manager the window takes the keys the user is
// typing elsewhere. A focus the new window took goes back to the window the person was in last
// (the one of the launch, or one they moved to meanwhile, the main window included) until the
// activation is over.
void give_focus_back(const std::shared_ptr<Placement>& p) {
  auto& d = *p->desktop;
  if (superseded(*p)) return;
  const auto now = d.now();
  if (now >= p->give_up) return;
  if (!p->watch_until && p->appeared && p->app.shell.is_visible(kIndicatorLabel))
    p->watch_until = now + d.focus_watch;
  if (p->watch_until && now >= *p->watch_until) return;
  if (auto f = p->windows->focus(); f && *f != *p->focus_before) {
    const auto cls = p->windows->focus_class();
    if (cls && *cls == kBrowserWindowClass && !focus_in_known(*p)) {
      (void)p->windows->set_focus(*p->focus_before);
      p->watch_until = now + d.focus_watch;
    } else if (cls && *f != capture::kNoFocus && *f != capture::kFocusFollowsPointer) {
      p->focus_before = *f;
    }
  }
  run_after(p->app, d, d.focus_interval, [p] { give_focus_back(p); });
}

// Waits for the new window to be mapped, then moves it to its place when it landed elsewhere and
// gives it its size.
void place_when_mapped(const std::shared_ptr<Placement>& p) {
  auto& d = *p->desktop;
  if (superseded(*p)) return;
  auto found = find_new_window(*p);
  if (found)
    if (auto v = p->windows->is_viewable(*found); !v || !*v) found.reset();
  if (!found) {
    if (d.now() >= p->give_up) {
      ilog().debug("janela do indicador não encontrada na tela");
      return;
    }
    run_after(p->app, d, d.find_interval, [p] { place_when_mapped(p); });
    return;
  }
  {
    std::lock_guard lock(d.mutex);
    if (d.creations != p->creation) return;
    d.window = *found;
  }
  p->appeared = true;
  if (const auto size = p->windows->size(*found); !size || *size != p->size)
    (void)p->windows->resize(*found, p->size);
  if (!p->to) return;
  const auto at = p->windows->outer_position(*found);
  if (at && *at == *p->to) return;
  // The browser reports this move like any other; it belongs to the opening.
  {
    std::lock_guard lock(p->opened_at->mutex);
    p->opened_at->at = d.now();
  }
  (void)p->windows->move(*found, *p->to);
}

std::optional<std::string> write_position_file(const fs::path& folder, const std::string& text) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return "criar a pasta: " + ec.message();
  const fs::path path = folder / kIndicatorPositionFile;
  return base::replace_small_file(path, text);
}

}  // namespace

void open_indicator_window(const AppHandle& app, const WindowEventState& state) {
  auto& d = *state.indicator_desktop;
  auto desk = desktop_of(d);
  // 1. An existing window is shown again where it is. A browser window cannot refuse its close
  // button; the window-event handler refuses the close itself while a session holds it.
  if (app.shell.has_window(kIndicatorLabel)) {
    if (desk)
      if (auto w = indicator_window(d, *desk)) (void)desk->unminimize(*w);
    (void)app.shell.show(kIndicatorLabel);
    return;
  }
  // 2–4.
  std::vector<capture::MonitorArea> monitors;
  if (desk)
    if (auto m = desk->monitors()) monitors = std::move(*m);
  std::optional<Posicao> saved;
  if (!state.profile_dir.empty()) saved = read_saved_position(state.profile_dir);
  const auto place = choose_indicator_place(saved, monitors);
  // 5.
  {
    std::lock_guard lock(state.opened_at->mutex);
    state.opened_at->at = d.now();
  }
  std::uint64_t creation;
  {
    std::lock_guard lock(d.mutex);
    creation = ++d.creations;
    d.window.reset();
  }
  // Where the keyboard focus is before the browser gives it to the new window, and the browser's
  // windows before it.
  std::optional<capture::DesktopWindowId> focus_before;
  std::vector<capture::DesktopWindowId> known;
  if (desk) {
    if (auto f = desk->focus()) focus_before = *f;
    known = desk->windows_of_class(kBrowserWindowClass);
  }
  // 6–7.
  shell::WindowOptions opt;
  opt.label = kIndicatorLabel;
  opt.page = "indicador.html";
  opt.title = kIndicatorTitle;
  opt.width = kIndicatorWidth;
  opt.height = kIndicatorHeight;
  opt.data_dir = state.webview_dir;
  if (place)
    opt.position = shell::WindowPosition{static_cast<int>(std::lround(place->at.x / place->scale)),
                                         static_cast<int>(std::lround(place->at.y / place->scale))};
  if (auto e = app.shell.open_window(opt)) {
    ilog().warn("falha ao abrir o indicador erro={}", *e);
    return;
  }
  // 8. The size in physical pixels at the place's scale, else the primary monitor's.
  if (desk) {
    double scale = 1.0;
    if (place)
      scale = place->scale;
    else
      for (const auto& m : monitors)
        if (m.primary) scale = m.scale;
    // Built in place: the flag it carries cannot be copied.
    auto p = std::shared_ptr<Placement>(new Placement{
        app,
        state.indicator_desktop,
        desk,
        state.opened_at,
        place ? std::optional(capture::ScreenPoint{place->at.x, place->at.y}) : std::nullopt,
        capture::ScreenSize{scaled_pixels(kIndicatorWidth, scale),
                            scaled_pixels(kIndicatorHeight, scale)},
        focus_before,
        creation,
        d.now() + d.find_limit,
        std::move(known),
        {false},
        std::nullopt});
    place_when_mapped(p);
    if (p->focus_before) give_focus_back(p);
  }
  // 9.
  ilog().info("indicador de sessão aberto restaurada={}", place && place->restored);
}

bool indicator_window_shown(const AppHandle& app, const WindowEventState& state) {
  if (!app.shell.is_shown(kIndicatorLabel)) return false;
  auto& d = *state.indicator_desktop;
  std::optional<capture::DesktopWindowId> window;
  {
    std::lock_guard lock(d.mutex);
    window = d.window;
  }
  auto desk = desktop_of(d);
  if (!window || !desk) return true;
  // A question that fails judges nothing: a window gone from the server is the shell's to report.
  if (auto viewable = desk->is_viewable(*window); viewable && !*viewable) return false;
  if (auto minimized = desk->is_minimized(*window); minimized && *minimized) return false;
  return true;
}

void on_indicator_window_event(const AppHandle& app, const WindowEventState& state, int x, int y) {
  auto& d = *state.indicator_desktop;
  std::optional<Clock::time_point> opened;
  {
    std::lock_guard lock(state.opened_at->mutex);
    opened = state.opened_at->at;
  }
  if (indicator_move_ignored(opened, d.now(), x, y, std::nullopt)) return;
  // A window whose state cannot be read counts as not minimized.
  if (auto desk = desktop_of(d)) {
    if (auto w = indicator_window(d, *desk)) {
      auto minimized = desk->is_minimized(*w);
      if (minimized && *minimized) return;
    }
  }
  if (state.profile_dir.empty()) return;
  const std::uint64_t g = ++*state.move_generation;
  run_after(app, d, kIndicatorSaveDelay,
            [generation = state.move_generation, folder = state.profile_dir, x, y, g] {
              if (generation->load() == g) (void)save_indicator_position(folder, x, y);
            });
}

std::optional<std::string> save_indicator_position(const fs::path& folder, int x, int y) {
  // Saves of moves more than the delay apart may overlap; they share the temporary file.
  static std::mutex writing;
  std::lock_guard lock(writing);
  if (auto e = write_position_file(folder, encode_posicao({x, y}))) {
    ilog().warn("falha ao gravar a posição do indicador erro={}", *e);
    return e;
  }
  ilog().debug("posição do indicador gravada x={} y={}", x, y);
  return std::nullopt;
}

}  // namespace ondix::app
