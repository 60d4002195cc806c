// The session indicator in the system's browser on a private X server: it opens at the saved
// place, also when the browser that shows it was already running with the main window (and takes
// no place from the command line), and at the default place when the saved one is off every
// monitor. Positions are read back from the X server.
// gtest and the program's headers first: Xlib's macros (None, Bool, …) would break them.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "app/comandos/registro.h"
#include "app/janelas.h"
#include "tests/xvfb/xvfb.h"
#include "ui/assets.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ondix::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kBound = 60s;  // the system's browser takes its time to start

struct Found {
  Window window = 0;
  int x = 0, y = 0;
};

// Watches the X server's top-level windows for the browser's window whose title starts with
// `prefix`.
class Watcher {
 public:
  explicit Watcher(const std::string& display) {
    // Windows go away while they are looked at; Xlib's default handler would end the process.
    // Set once, before the program's own X connections chain theirs to it.
    static const bool quiet = (XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; }), true);
    (void)quiet;
    d_ = XOpenDisplay(display.c_str());
    if (!d_) throw std::runtime_error("no display");
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
  }
  ~Watcher() { XCloseDisplay(d_); }

  // Waits (bounded) until such a window is mapped and `done` holds for it; the last one seen.
  std::optional<Found> wait_for(const std::string& prefix, std::function<bool(const Found&)> done) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    std::optional<Found> last;
    while (std::chrono::steady_clock::now() < end) {
      if ((last = find(prefix)) && done(*last)) return last;
      // Windows come and move with events on the root window; titles change on the windows
      // themselves, so look again at least every 200 ms.
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      if (XPending(d_) == 0) (void)::poll(&p, 1, 200);
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
      }
    }
    return last;
  }

 private:
  std::optional<Found> find(const std::string& prefix) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &n)) return std::nullopt;
    std::optional<Found> out;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d_, children[i], &a) || a.map_state != IsViewable) continue;
      XClassHint hint{};
      if (!XGetClassHint(d_, children[i], &hint)) continue;
      const bool ours = hint.res_class && std::string(hint.res_class) == "ondix-viewer";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (!ours || !title(children[i]).starts_with(prefix)) continue;
      Window child = 0;
      int x = 0, y = 0;
      XTranslateCoordinates(d_, children[i], DefaultRootWindow(d_), 0, 0, &x, &y, &child);
      out = Found{children[i], x, y};
    }
    if (children) XFree(children);
    return out;
  }

  std::string title(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(d_, "UTF8_STRING", False), &type, &format, &count, &after,
                           &data) == Success &&
        data)
      out.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return out;
  }

  ::Display* d_ = nullptr;
};

class IndicatorWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no system browser";
    server_ = ondix::testing::Xvfb::start(1920, 1080);
    ::setenv("DISPLAY", server_->display_name().c_str(), 1);
    std::string t = (fs::temp_directory_path() / "ondix-indicador-xvfb-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    state_->profile_dir = dir_ / "dados";
    state_->webview_dir = dir_ / "webview";
    fs::create_directories(state_->profile_dir);
    shell::Shell::Config config;
    config.assets = ui::asset_table();
    shell_ = std::make_unique<shell::Shell>(config, shell::WindowLauncher::create_chromium());
    app_.emplace(AppHandle{*shell_, runtime_, commands_});
    shell_->state().manage(state_);
    shell_->set_window_event_hook(
        [this](const std::string& label, const shell::WindowEvent& ev, shell::CloseControl& cc) {
          on_window_event(*app_, label, ev, cc);
        });
    watcher_ = std::make_unique<Watcher>(server_->display_name());
  }
  void TearDown() override {
    if (shell_) {
      shell_->exit(0);
      if (running_.valid()) running_.wait_for(30s);
    }
    runtime_.stop();
    runtime_.join();
    shell_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  void run(std::function<std::optional<std::string>()> setup) {
    shell_->set_setup_hook(std::move(setup));
    running_ = std::async(std::launch::async, [this] { return shell_->run(); });
  }
  void save(std::string_view text) {
    std::ofstream(state_->profile_dir / "indicador-janela.json") << text;
  }
  void open_indicator() {
    state_->indicator_guard->store(true);
    open_indicator_window(*app_, *state_);
  }

  std::unique_ptr<ondix::testing::Xvfb> server_;
  fs::path dir_;
  rt::Runtime runtime_{1, 1};
  CommandRegistry commands_;
  std::shared_ptr<WindowEventState> state_ = std::make_shared<WindowEventState>();
  std::unique_ptr<shell::Shell> shell_;
  std::optional<AppHandle> app_;
  std::unique_ptr<Watcher> watcher_;
  std::future<std::variant<int, std::string>> running_;
};

TEST_F(IndicatorWindow, OpensAtTheSavedPlaceBesideARunningMainWindow) {
  save(R"({"x":300,"y":200})");
  run([this]() -> std::optional<std::string> {
    return shell_->open_window(
        {"main", "index.html", "Ondix Viewer", 880, 640, 720, 480, state_->webview_dir});
  });
  ASSERT_TRUE(watcher_->wait_for("Ondix Viewer", [](const Found&) { return true; }));
  open_indicator();
  auto at = watcher_->wait_for("Ondix Viewer — Sessão ativa",
                               [](const Found& f) { return f.x == 300 && f.y == 200; });
  ASSERT_TRUE(at);
  EXPECT_EQ(at->x, 300);
  EXPECT_EQ(at->y, 200);
}

TEST_F(IndicatorWindow, AnOffscreenSavedPlaceFallsBackToTheDefault) {
  save(R"({"x":1700,"y":900})");  // 1700 + 360 > 1920
  run([this] {
    open_indicator();
    return std::optional<std::string>();
  });
  auto at = watcher_->wait_for("Ondix Viewer — Sessão ativa",
                               [](const Found& f) { return f.x == 1544 && f.y == 16; });
  ASSERT_TRUE(at);
  EXPECT_EQ(at->x, 1544);
  EXPECT_EQ(at->y, 16);
}

}  // namespace
}  // namespace ondix::app
