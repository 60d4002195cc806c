#include "app/desktop/indicador.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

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
  Clock::time_point focus_until{};
};

bool superseded(const Placement& p) {
  std::lock_guard lock(p.desktop->mutex);
  return p.desktop->creations != p.creation;
}

// While the watch lasts, a focus the new window took goes back where it was.
void give_focus_back(const std::shared_ptr<Placement>& p, capture::DesktopWindowId window) {
  auto& d = *p->desktop;
  if (superseded(*p)) return;
  if (auto in = p->windows->has_focus(window); in && *in)
    (void)p->windows->set_focus(*p->focus_before);
  if (d.now() >= p->focus_until) return;
  run_after(p->app, d, d.focus_interval, [p, window] { give_focus_back(p, window); });
}

// Waits for the new window to be mapped, then moves it to its place when it landed elsewhere,
// gives it its size, and watches the keyboard focus.
void place_when_mapped(const std::shared_ptr<Placement>& p) {
  auto& d = *p->desktop;
  if (superseded(*p)) return;
  const auto found = p->windows->find_window({kBrowserWindowClass, kIndicatorTitle});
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
  if (p->focus_before) {
    p->focus_until = d.now() + d.focus_watch;
    give_focus_back(p, *found);
  }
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
  // Where the keyboard focus is before the browser gives it to the new window.
  std::optional<capture::DesktopWindowId> focus_before;
  if (desk)
    if (auto f = desk->focus()) focus_before = *f;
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
    auto p = std::make_shared<Placement>(Placement{
        app,
        state.indicator_desktop,
        desk,
        state.opened_at,
        place ? std::optional(capture::ScreenPoint{place->at.x, place->at.y}) : std::nullopt,
        {scaled_pixels(kIndicatorWidth, scale), scaled_pixels(kIndicatorHeight, scale)},
        focus_before,
        creation,
        d.now() + d.find_limit});
    place_when_mapped(p);
  }
  // 9.
  ilog().info("indicador de sessão aberto restaurada={}", place && place->restored);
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
