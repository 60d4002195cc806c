// The session indicator in the system's browser on a private X server: it opens at the saved
// place, also when the browser that shows it was already running with the main window (and takes
// no place or size from the command line), and at the default place when the saved one is off
// every monitor; it opens at its own size and leaves the keyboard focus with the window the user
// was typing in, with a window manager and without. Positions, sizes and the focus are read back
// from the X server.
// gtest and the program's headers first: Xlib's macros (None, Bool, …) would break them.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/comandos/registro.h"
#include "app/desktop/janelas.h"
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
  Window window = 0;  // the browser's own window (inside a frame when a window manager runs)
  int x = 0, y = 0;
  unsigned width = 0, height = 0;              // the browser's window
  unsigned outer_width = 0, outer_height = 0;  // with the frame around it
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

  // The focused window, or 0 (none) / 1 (PointerRoot).
  Window focus() {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(d_, &w, &revert);
    return w;
  }
  ::Display* display() { return d_; }

 private:
  std::optional<Found> find(const std::string& prefix) {
    std::optional<Found> out;
    search(DefaultRootWindow(d_), DefaultRootWindow(d_), prefix, 0, out);
    return out;
  }
  // A window manager puts each client inside a frame, a level or two below the root.
  void search(Window w, Window top, const std::string& prefix, int depth,
              std::optional<Found>& out) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_, w, &root, &parent, &children, &n)) return;
    std::vector<Window> list(children, children + n);
    if (children) XFree(children);
    for (Window c : list) {
      const Window frame = depth == 0 ? c : top;
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d_, c, &a) || a.map_state != IsViewable) continue;
      XClassHint hint{};
      bool ours = false;
      if (XGetClassHint(d_, c, &hint)) {
        ours = hint.res_class && std::string(hint.res_class) == "ondix-viewer";
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
      if (!ours || !title(c).starts_with(prefix)) {
        if (depth < 2) search(c, frame, prefix, depth + 1, out);
        continue;
      }
      XWindowAttributes outer{};
      XGetWindowAttributes(d_, frame, &outer);
      Window child = 0;
      int x = 0, y = 0;
      XTranslateCoordinates(d_, frame, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
      out = Found{c,
                  x,
                  y,
                  static_cast<unsigned>(a.width),
                  static_cast<unsigned>(a.height),
                  static_cast<unsigned>(outer.width),
                  static_cast<unsigned>(outer.height)};
    }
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

// Waits (bounded), looking again at least every 100 ms and whenever `d` has events, until `done`.
bool wait_on(::Display* d, std::function<bool()> done) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    if (XPending(d) == 0) (void)::poll(&p, 1, 100);
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
    }
  }
  return done();
}

// A small window manager (openbox) on the test's display, while the object lives.
class WindowManager {
 public:
  static std::unique_ptr<WindowManager> start(::Display* d) {
    if (::access("/usr/bin/openbox", X_OK) != 0) return nullptr;
    auto wm = std::unique_ptr<WindowManager>(new WindowManager);
    const char* argv[] = {"openbox", "--sm-disable", nullptr};
    if (::posix_spawn(&wm->pid_, "/usr/bin/openbox", nullptr, nullptr, const_cast<char**>(argv),
                      environ) != 0)
      return nullptr;
    // Running once it names itself on the root window.
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    const bool up = wait_on(d, [&] {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      const bool found =
          XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type,
                             &format, &count, &after, &data) == Success &&
          count == 1;
      if (data) XFree(data);
      return found;
    });
    if (!up) return nullptr;
    return wm;
  }
  ~WindowManager() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  WindowManager() = default;
  pid_t pid_ = -1;
};

// The window where the user is typing, with the keyboard focus.
class TypingWindow {
 public:
  explicit TypingWindow(::Display* d) : d_(d) {
    w_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 40, 700, 400, 200, 0, 0, 0);
    XStoreName(d, w_, "digitando");
    XMapWindow(d, w_);
    XSync(d, False);
  }
  ~TypingWindow() {
    XDestroyWindow(d_, w_);
    XSync(d_, False);
  }
  bool take_focus() {
    if (!wait_on(d_, [&] {
          XWindowAttributes a{};
          return XGetWindowAttributes(d_, w_, &a) && a.map_state == IsViewable;
        }))
      return false;
    XSetInputFocus(d_, w_, RevertToPointerRoot, CurrentTime);
    XSync(d_, False);
    return true;
  }
  Window window() const { return w_; }

 private:
  ::Display* d_;
  Window w_ = 0;
};

class IndicatorWindowDesktop : public IndicatorWindow,
                               public ::testing::WithParamInterface<bool> {};

// Opened into the browser that already shows the main window, the indicator has its own size (not
// the main window's), and the user typing in another window keeps typing there.
TEST_P(IndicatorWindowDesktop, OpensAtItsSizeAndLeavesTheFocusWhereItWas) {
  std::unique_ptr<WindowManager> wm;
  if (GetParam()) {
    wm = WindowManager::start(watcher_->display());
    if (!wm) GTEST_SKIP() << "sem gerenciador de janelas (openbox)";
  }
  run([this]() -> std::optional<std::string> {
    return shell_->open_window(
        {"main", "index.html", "Ondix Viewer", 880, 640, 720, 480, state_->webview_dir});
  });
  ASSERT_TRUE(watcher_->wait_for("Ondix Viewer", [](const Found& f) { return f.width == 880; }));
  ASSERT_TRUE(wait_on(watcher_->display(), [&] { return shell_->is_visible("main"); }));
  TypingWindow typing(watcher_->display());
  ASSERT_TRUE(typing.take_focus());
  ASSERT_TRUE(wait_on(watcher_->display(), [&] { return watcher_->focus() == typing.window(); }));

  open_indicator();
  // With a window manager, the window is first seen at its size before the manager has framed
  // it: the frame's arrival is what is waited for.
  const bool framed = GetParam();
  auto at = watcher_->wait_for("Ondix Viewer — Sessão ativa", [framed](const Found& f) {
    return f.width == 360 && f.height == 240 && (!framed || f.outer_width > 360);
  });
  ASSERT_TRUE(at);
  EXPECT_EQ(at->width, 360u);
  EXPECT_EQ(at->height, 240u);
  if (GetParam()) {
    // The frame around it is the window manager's.
    EXPECT_GT(at->outer_width, 360u);
    EXPECT_LT(at->outer_width, 400u);
    EXPECT_GT(at->outer_height, 240u);
    EXPECT_LT(at->outer_height, 300u);
  } else {
    EXPECT_EQ(at->outer_width, 360u);
    EXPECT_EQ(at->outer_height, 240u);
  }
  // Once its page is there the browser has activated the window; the focus is back where it was.
  ASSERT_TRUE(wait_on(watcher_->display(), [&] { return shell_->is_visible(kIndicatorLabel); }));
  EXPECT_TRUE(wait_on(watcher_->display(), [&] { return watcher_->focus() == typing.window(); }))
      << "o foco ficou na janela 0x" << std::hex << watcher_->focus();
}

INSTANTIATE_TEST_SUITE_P(ComESemGerenciador, IndicatorWindowDesktop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "ComGerenciadorDeJanelas"
                                                      : "SemGerenciadorDeJanelas");
                         });

}  // namespace
}  // namespace ondix::app
