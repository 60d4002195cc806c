// "Sobre o Ondix Viewer" chosen in the tray, as a tray host on the session bus asks for it, while
// the main window is closed to the tray: the window comes back in the system's browser and shows
// its About screen. The main window is closed as its window manager's close button closes it (a
// WM_DELETE_WINDOW message on a private X server), and the page is read through the browser's
// DevTools connection. Run under dbus-run-session.
// gtest and the program's headers first: Xlib's macros (None, Bool, …) would break them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/comandos/registro.h"
#include "app/desktop/bandeja.h"
#include "app/desktop/janelas.h"
#include "app/desktop/testing/bandeja_host.h"
#include "capture/desktop_windows.h"
#include "shell/devtools_pipe.h"
#include "tests/xvfb/xvfb.h"
#include "ui/assets.h"

#include <X11/Xlib.h>

namespace ondix::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell::Json;

constexpr auto kBound = 60s;  // the system's browser takes its time to start

// Waits (bounded) for `cond`, looking again whenever `cv` is notified.
template <class F>
bool wait_for(std::mutex& m, std::condition_variable& cv, F cond) {
  std::unique_lock lock(m);
  return cv.wait_for(lock, kBound, cond);
}

// Asks the top-level window of the browser's class whose title is exactly `title` to close, as a
// window manager's close button does.
bool request_close(const std::string& display, const std::string& title) {
  auto desk = capture::create_desktop_windows(display);
  if (!desk) return false;
  const auto window = (*desk)->find_window({"ondix-viewer", title});
  if (!window) return false;
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = static_cast<::Window>(*window);
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, static_cast<::Window>(*window), False, NoEventMask, &ev);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

class TrayAbout : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no system browser";
    server_ = ondix::testing::Xvfb::start(1280, 800);
    ::setenv("DISPLAY", server_->display_name().c_str(), 1);
    std::string t = (fs::temp_directory_path() / "ondix-bandeja-sobre-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    state_->profile_dir = dir_ / "dados";
    state_->webview_dir = dir_ / "webview";
    shell::Shell::Config config;
    config.assets = ui::asset_table();
    shell_ = std::make_unique<shell::Shell>(config, shell::WindowLauncher::create_chromium());
    app_.emplace(AppHandle{*shell_, runtime_, commands_});
    shell_->state().manage(state_);
    // Each browser the shell starts hands its DevTools connection to the test.
    shell_->set_debugging_pipe_handler([this](pid_t, std::shared_ptr<shell::DevToolsPipe> pipe) {
      {
        std::lock_guard lock(m_);
        pipe_ = pipe;
        events_.clear();
        cv_.notify_all();
      }
      pipe->add_event_handler([this](const Json& m) {
        std::lock_guard lock(m_);
        events_.push_back(m);
        cv_.notify_all();
      });
    });
    shell_->set_window_event_hook(
        [this](const std::string& label, const shell::WindowEvent& ev, shell::CloseControl& cc) {
          on_window_event(*app_, label, ev, cc);
          if (label == "main" && ev.kind == shell::WindowEvent::Kind::close_requested) {
            std::lock_guard lock(m_);
            main_closed_ = cc.prevented;
            cv_.notify_all();
          }
        });
  }
  void TearDown() override {
    if (shell_) {
      shell_->exit(0);
      if (running_.valid()) running_.wait_for(30s);
    }
    runtime_.stop();
    runtime_.join();
    pipe_.reset();  // it runs on the shell's loop, which goes with the shell
    shell_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // One command on the current browser's connection; its answer (bounded).
  shell::DevToolsAnswer call(const std::string& method, Json params,
                             const std::string& session = {}) {
    std::shared_ptr<shell::DevToolsPipe> pipe;
    {
      std::lock_guard lock(m_);
      pipe = pipe_;
    }
    if (!pipe) return {false, {}, "sem conexão"};
    auto answer = std::make_shared<std::promise<shell::DevToolsAnswer>>();
    auto got = answer->get_future();
    pipe->call(
        method, std::move(params),
        [answer](const shell::DevToolsAnswer& a) { answer->set_value(a); }, session);
    if (got.wait_for(kBound) != std::future_status::ready) return {false, {}, "sem resposta"};
    return got.get();
  }

  // Whether `cond` comes to hold within the bound, looking again at least every 50 ms (states of
  // the shell and the browser's connection tell no one when they change).
  bool eventually(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!cond()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::unique_lock lock(m_);
      cv_.wait_for(lock, 50ms);
    }
    return true;
  }

  // A session on the current browser's main page, once it shows the program's page.
  std::string attach_main_page() {
    if (!wait_for(m_, cv_, [&] { return pipe_ != nullptr; })) return {};
    if (!call("Target.setDiscoverTargets", {{"discover", true}}).ok) return {};
    std::string target;
    wait_for(m_, cv_, [&] {
      for (const auto& e : events_) {
        const auto info = e.value("params", Json::object()).value("targetInfo", Json::object());
        if (info.value("type", "") == "page" &&
            info.value("url", "").find("/index.html") != std::string::npos)
          target = info.value("targetId", "");
      }
      return !target.empty();
    });
    if (target.empty()) return {};
    return call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})
        .result.value("sessionId", "");
  }

  // Whether the page shows its About screen within the bound; the page's load may still replace
  // its document, so an evaluation lost with it is made again.
  bool shows_about(const std::string& session) {
    const std::string expression =
        "new Promise((r) => { const fim = Date.now() + 20000; const f = () => {"
        " if (document.querySelector('.sobre-versao')) r('sim');"
        " else if (Date.now() > fim) r('não'); else setTimeout(f, 50); }; f(); })";
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto a = call("Runtime.evaluate",
                    {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                    session);
      if (a.ok) return a.result["result"].value("value", "") == "sim";
    }
    return false;
  }

  std::unique_ptr<ondix::testing::Xvfb> server_;
  fs::path dir_;
  rt::Runtime runtime_{1, 1};
  CommandRegistry commands_;
  std::shared_ptr<WindowEventState> state_ = std::make_shared<WindowEventState>();
  std::unique_ptr<shell::Shell> shell_;
  std::optional<AppHandle> app_;
  std::future<std::variant<int, std::string>> running_;
  std::mutex m_;
  std::condition_variable cv_;
  std::shared_ptr<shell::DevToolsPipe> pipe_;
  std::vector<Json> events_;
  bool main_closed_ = false;
};

TEST_F(TrayAbout, AboutFromTheTrayShowsWhileTheMainWindowIsClosedToTheTray) {
  testing::TestWatcher watcher;
  std::shared_ptr<TrayState> tray;
  shell_->set_setup_hook([&]() -> std::optional<std::string> {
    tray = open_tray_icon(*app_);
    if (!tray) return "sem bandeja";
    shell_->state().manage(tray);
    return shell_->open_window(
        {"main", "index.html", "Ondix Viewer", 880, 640, 720, 480, state_->webview_dir});
  });
  running_ = std::async(std::launch::async, [this] { return shell_->run(); });
  ASSERT_TRUE(watcher.wait_registered(1));
  ASSERT_FALSE(attach_main_page().empty());
  ASSERT_TRUE(tray->shown);
  // Closed only once its page is there: a window closed before it ever connected is not one the
  // user closed to the tray.
  ASSERT_TRUE(eventually([&] { return shell_->is_visible("main"); }));

  ASSERT_TRUE(request_close(server_->display_name(), "Ondix Viewer"));
  ASSERT_TRUE(wait_for(m_, cv_, [&] { return main_closed_; }));
  ASSERT_FALSE(shell_->is_visible("main"));

  testing::Host host(watcher.items().at(0));
  std::vector<int> ids;
  const auto labels = host.menu(&ids);
  const auto sobre = std::find(labels.begin(), labels.end(), "Sobre o Ondix Viewer");
  ASSERT_NE(sobre, labels.end());
  // The browser ends with its last window; the window comes back in a browser of its own.
  std::shared_ptr<shell::DevToolsPipe> first;
  {
    std::lock_guard lock(m_);
    first = std::exchange(pipe_, nullptr);
  }
  ASSERT_TRUE(eventually([&] { return !first->is_open(); }));
  host.click(ids[static_cast<std::size_t>(sobre - labels.begin())]);
  const auto session = attach_main_page();
  ASSERT_FALSE(session.empty());
  EXPECT_TRUE(shows_about(session));
}

}  // namespace
}  // namespace ondix::app
