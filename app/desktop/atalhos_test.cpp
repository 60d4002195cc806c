// The system-shortcut hook: its decision table, its installation and removal through the
// controller state (with a keyboard hook in memory), and the real X11 hook on a private Xvfb
// typed at with xdotool, its events read by a page connected to the bridge as the main window.
// gtest first: Xlib's macros (None, Bool, …) would break its templates.
#include <gtest/gtest.h>

#include "app/desktop/atalhos.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "app/comandos/registro.h"
#include "app/desktop/janelas.h"
#include "input/fake_keyboard_hook.h"
#include "shell/testing/bridge_client.h"
#include "shell/testing/fake_window_launcher.h"
#include "tests/xvfb/xvfb.h"

namespace ondix::app {
namespace {

using namespace std::chrono_literals;
using input::HookKeyEvent;
using input::HookVerdict;
using K = KeyDecision::Kind;
using Key = std::pair<int, bool>;  // (code, down) of one `ox:tecla-sistema`

constexpr const char* kSid = "0b7e7c2a-54c1-4f37-9f0e-2b1a3c4d5e6f";
constexpr auto kTab = SystemKey::tab;
constexpr auto kEsc = SystemKey::esc;
constexpr auto kSuperL = SystemKey::super_left;
constexpr auto kSuperR = SystemKey::super_right;

TEST(SystemKeyUsage, DecidesEachEventByTheKeyItsModifiersAndTheHeldKeys) {
  struct Case {
    const char* what;
    SystemKeyEvent event;
    HeldKeys held_before;
    KeyDecision want;
    HeldKeys held_after;
  };
  // Events: {key, down, injected, alt, ctrl, main window in front}.
  // clang-format off
  const Case cases[] = {
    {"left Super", {kSuperL, true, false, false, false, true}, {}, {K::emit, 0xE3, true}, {kSuperL}},
    {"right Super", {kSuperR, true, false, false, false, true}, {}, {K::emit, 0xE7, true}, {kSuperR}},
    {"Super with Alt and Ctrl", {kSuperL, true, false, true, true, true}, {}, {K::emit, 227, true}, {kSuperL}},
    {"Alt+Tab", {kTab, true, false, true, false, true}, {}, {K::emit, 0x2B, true}, {kTab}},
    {"Alt+Esc", {kEsc, true, false, true, false, true}, {}, {K::emit, 0x29, true}, {kEsc}},
    {"Ctrl+Esc", {kEsc, true, false, false, true, true}, {}, {K::emit, 41, true}, {kEsc}},
    {"Tab alone", {kTab, true, false, false, false, true}, {}, {}, {}},
    {"Ctrl+Tab", {kTab, true, false, false, true, true}, {}, {}, {}},
    {"Esc alone (Shift+Esc too)", {kEsc, true, false, false, false, true}, {}, {}, {}},
    {"another key", {std::nullopt, true, false, true, true, true}, {kSuperL}, {}, {kSuperL}},
    {"another window in front", {kSuperL, true, false, false, false, false}, {}, {}, {}},
    {"injected", {kSuperL, true, true, false, false, true}, {}, {}, {}},
    {"repeat of a held key", {kSuperL, true, false, false, false, true}, {kSuperL}, {K::swallow}, {kSuperL}},
    {"repeat with the focus gone", {kTab, true, false, false, false, false}, {kTab}, {K::swallow}, {kTab}},
    {"release of a held key", {kTab, false, false, false, false, false}, {kTab, kEsc}, {K::emit, 43, false}, {kEsc}},
    {"release of a key not held", {kSuperR, false, false, false, false, true}, {kSuperL}, {}, {kSuperL}},
    {"injected release of a held key", {kSuperL, false, true, false, false, true}, {kSuperL}, {}, {kSuperL}},
  };
  // clang-format on
  for (const Case& c : cases) {
    HeldKeys held = c.held_before;
    EXPECT_EQ(system_key_usage(c.event, held), c.want) << c.what;
    EXPECT_EQ(held, c.held_after) << c.what;
  }
}

// A shell on its own thread whose main window's page is connected to the bridge and records the
// `ox:tecla-sistema` events it receives, with the controller state registered.
class MainPage {
 public:
  explicit MainPage(KeyboardHookOpener open) {
    shell::Shell::Config cfg;
    cfg.assets = small_.table();
    shell_ = std::make_unique<shell::Shell>(
        cfg, std::make_unique<shell::testing::FakeWindowLauncher>(launcher_));
    app_ = std::make_unique<AppHandle>(AppHandle{*shell_, runtime_, commands_});
    auto cs = std::make_shared<ControllerState>();
    cs->shortcuts.open = std::move(open);
    controller_ = cs.get();
    shell_->state().manage(cs);
    shell_->set_setup_hook([this]() -> std::optional<std::string> {
      return shell_->open_window({"main", "index.html", "Ondix Viewer", 880, 640, 720, 480, {}});
    });
    result_ = std::async(std::launch::async, [this] { return shell_->run(); });
    // The address the browser is sent to over its DevTools connection, with the launch code.
    const auto sent = launcher_->wait_navigation(1);
    if (!sent) throw std::runtime_error("main window not launched");
    const auto& url = *sent;
    const auto host = url.find("127.0.0.1:");
    const auto path = url.find('/', host);
    const auto port =
        static_cast<std::uint16_t>(std::stoi(url.substr(host + 10, path - host - 10)));
    auto res = shell::testing::request(port, shell::testing::http::verb::get, url.substr(path),
                                       {{"Host", "127.0.0.1:" + std::to_string(port)}});
    std::string cookie(res[shell::testing::http::field::set_cookie]);
    page_ = std::make_unique<shell::testing::WsClient>(port, cookie.substr(0, cookie.find(';')),
                                                       "main");
    reader_ = std::thread([this] { read_page(); });
  }

  ~MainPage() {
    clear_shortcut_hook(*controller_);
    shell_->emit_to("main", "ox:fim-do-teste", nullptr);
    reader_.join();
    shell_->exit(0);
    result_.wait_for(10s);
    runtime_.stop();
    runtime_.join();
  }

  AppHandle& app() { return *app_; }
  ControllerState& controller() { return *controller_; }
  bool installed() {
    std::lock_guard lock(controller_->mutex);
    return controller_->shortcuts.hook.has_value();
  }
  void start_session() {
    track_controller_session(*app_, *controller_, "ox:sessao",
                             {{"tipo", "iniciada"}, {"papel", "controller"}, {"sessionId", kSid}});
  }
  void end_session() {
    track_controller_session(*app_, *controller_, "ox:sessao",
                             {{"tipo", "encerrada"}, {"papel", "controller"}, {"sessionId", kSid}});
  }

  // The keys received after those already taken, once there are `n` of them (bounded).
  std::vector<Key> take(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return keys_.size() >= n; });
    std::vector<Key> out(keys_.begin(), keys_.end());
    keys_.clear();
    return out;
  }

 private:
  void read_page() {
    for (;;) {
      auto frame = shell::Json::parse(page_->receive(), nullptr, false);
      if (!frame.is_object() || !frame.contains("event")) continue;
      if (frame["event"] == "ox:fim-do-teste") return;
      if (frame["event"] != "ox:tecla-sistema") continue;
      const auto& p = frame["payload"];
      std::lock_guard lock(mutex_);
      // Written with its keys in this order.
      if (p.dump().rfind("{\"code\":", 0) == 0)
        keys_.emplace_back(p.value("code", -1), p.value("down", false));
      else
        keys_.emplace_back(-1, false);
      changed_.notify_all();
    }
  }

  shell::testing::SmallTable small_;
  std::shared_ptr<shell::testing::FakeWindowLauncher::State> launcher_ =
      std::make_shared<shell::testing::FakeWindowLauncher::State>();
  std::unique_ptr<shell::Shell> shell_;
  rt::Runtime runtime_{1, 1};
  CommandRegistry commands_;
  std::unique_ptr<AppHandle> app_;
  ControllerState* controller_ = nullptr;
  std::future<std::variant<int, std::string>> result_;
  std::unique_ptr<shell::testing::WsClient> page_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Key> keys_;
};

// Hands out one in-memory hook per opening and keeps the last; can refuse to open.
struct FakeHooks {
  std::mutex m;
  std::shared_ptr<input::FakeKeyboardHook> last;
  int opened = 0;
  bool refuse = false;

  KeyboardHookOpener opener() {
    return [this]() -> ondix::Result<std::shared_ptr<input::KeyboardHook>, std::string> {
      std::lock_guard lock(m);
      if (refuse) return err(std::string("XOpenDisplay: recusado"));
      ++opened;
      last = std::make_shared<input::FakeKeyboardHook>();
      return std::shared_ptr<input::KeyboardHook>(last);
    };
  }
  std::shared_ptr<input::FakeKeyboardHook> current() {
    std::lock_guard lock(m);
    return last;
  }
};

HookKeyEvent press(std::optional<SystemKey> k, bool alt = false, bool ctrl = false) {
  return {k, true, alt, ctrl, false};
}
HookKeyEvent release(SystemKey k) { return {k, false, false, false, false}; }

TEST(ShortcutHook, ExistsWhileAControllerSessionHasTheFocusedMainWindow) {
  FakeHooks hooks;
  MainPage page(hooks.opener());
  page.start_session();
  EXPECT_FALSE(page.installed()) << "no hook until the main window has the focus";
  set_main_window_focus(page.app(), true);
  ASSERT_TRUE(page.installed());
  auto first = hooks.current();

  EXPECT_EQ(first->type(press(kSuperL)), HookVerdict::swallow);
  EXPECT_EQ(first->type(press(kSuperL)), HookVerdict::swallow);
  EXPECT_EQ(first->type(press(kTab)), HookVerdict::pass);
  EXPECT_EQ(first->type(press(std::nullopt)), HookVerdict::pass);
  EXPECT_EQ(first->type(release(kSuperL)), HookVerdict::swallow);
  EXPECT_EQ(page.take(2), (std::vector<Key>{{227, true}, {227, false}}));

  set_main_window_focus(page.app(), false);
  EXPECT_FALSE(page.installed());
  EXPECT_TRUE(first->ended());
  set_main_window_focus(page.app(), true);
  ASSERT_TRUE(page.installed()) << "each focus gain installs it anew";
  EXPECT_NE(hooks.current(), first);
  page.end_session();
  EXPECT_FALSE(page.installed());
  EXPECT_EQ(hooks.opened, 2);
}

TEST(ShortcutHook, RemovalReleasesTheHeldKeysInOrder) {
  FakeHooks hooks;
  MainPage page(hooks.opener());
  set_main_window_focus(page.app(), true);
  page.start_session();
  ASSERT_TRUE(page.installed());
  auto hook = hooks.current();
  for (auto k : {kSuperR, kSuperL}) EXPECT_EQ(hook->type(press(k)), HookVerdict::swallow);
  EXPECT_EQ(hook->type(press(kEsc, false, true)), HookVerdict::swallow);
  EXPECT_EQ(hook->type(press(kTab, true)), HookVerdict::swallow);
  EXPECT_EQ(page.take(4), (std::vector<Key>{{231, true}, {227, true}, {41, true}, {43, true}}));
  clear_shortcut_hook(page.controller());  // the program's exit
  EXPECT_FALSE(page.installed());
  EXPECT_EQ(page.take(4), (std::vector<Key>{{43, false}, {41, false}, {227, false}, {231, false}}));
}

TEST(ShortcutHook, AHookThatCannotBeSetIsTriedAgainAtTheNextChange) {
  FakeHooks hooks;
  hooks.refuse = true;
  MainPage page(hooks.opener());
  page.start_session();
  set_main_window_focus(page.app(), true);
  EXPECT_FALSE(page.installed());
  set_main_window_focus(page.app(), false);
  hooks.refuse = false;
  set_main_window_focus(page.app(), true);
  ASSERT_TRUE(page.installed());
  EXPECT_EQ(hooks.current()->type(press(kSuperR)), HookVerdict::swallow);
  EXPECT_EQ(page.take(1), (std::vector<Key>{{231, true}}));
}

TEST(ShortcutHook, OnlyOneHookAtATimeInTheProcess) {
  FakeHooks hooks;
  MainPage page(hooks.opener());
  page.start_session();
  set_main_window_focus(page.app(), true);
  ASSERT_TRUE(page.installed());
  ShortcutHookSlot second;
  second.open = hooks.opener();
  install_shortcut_hook(page.app(), second, true);
  EXPECT_FALSE(second.hook.has_value());
  EXPECT_EQ(hooks.opened, 1);
}

// ---- the X11 hook on a private X server ----

// A focused window covering the screen that records the key presses the server delivers to it;
// or, with `grab`, a client that holds one key combination on the root window itself.
class XClient {
 public:
  explicit XClient(const std::string& name) : d_(XOpenDisplay(name.c_str())) {
    if (!d_) throw std::runtime_error("no display");
  }
  ~XClient() { XCloseDisplay(d_); }

  void focused_window() {
    const int s = DefaultScreen(d_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | StructureNotifyMask;
    w_ = XCreateWindow(d_, RootWindow(d_, s), 0, 0, static_cast<unsigned>(DisplayWidth(d_, s)),
                       static_cast<unsigned>(DisplayHeight(d_, s)), 0, CopyFromParent, InputOutput,
                       CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapWindow(d_, w_);
    if (!next_press_or_map(true)) throw std::runtime_error("window not mapped");
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  void grab(KeySym sym, unsigned mods) {
    XGrabKey(d_, XKeysymToKeycode(d_, sym), mods, DefaultRootWindow(d_), False, GrabModeAsync,
             GrabModeAsync);
    XSync(d_, False);
  }

  // Presses or releases a key by XTest, for keys xdotool cannot type alone.
  void fake(KeySym sym, bool down) {
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, sym), down ? True : False, CurrentTime);
    XSync(d_, False);
  }

  // The keysym of the next key press delivered here, waiting at most 5 s.
  std::optional<KeySym> next_press() {
    auto ev = next_press_or_map(false);
    if (!ev) return std::nullopt;
    return XLookupKeysym(&ev->xkey, 0);
  }

 private:
  std::optional<XEvent> next_press_or_map(bool map) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == (map ? MapNotify : KeyPress)) return ev;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{ConnectionNumber(d_), POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(left.count()));
    }
  }

  ::Display* d_;
  Window w_ = 0;
};

// The X11 hook, with every key event its procedure is shown recorded on the way.
class SeenHook final : public input::KeyboardHook {
 public:
  explicit SeenHook(std::shared_ptr<input::KeyboardHook> inner) : inner_(std::move(inner)) {}
  ondix::Result<void, std::string> run(const Procedure& procedure) override {
    return inner_->run([&](const HookKeyEvent& ev) {
      {
        std::lock_guard lock(m_);
        seen_.push_back(ev);
        cv_.notify_all();
      }
      return procedure(ev);
    });
  }
  std::optional<std::string> quit() override { return inner_->quit(); }
  // Waits (bounded) until the procedure was shown `n` presses of `key`.
  bool wait_presses(SystemKey key, int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 10s, [&] {
      return std::count_if(seen_.begin(), seen_.end(),
                           [&](const HookKeyEvent& e) { return e.key == key && e.down; }) >= n;
    });
  }

 private:
  std::shared_ptr<input::KeyboardHook> inner_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<HookKeyEvent> seen_;
};

// A private X server, xdotool to type on it, and the main page with the real hook installed.
class PrivateDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testing::Xvfb::start();
    name = server->display_name();
  }
  // Types with xdotool (XTest), as a person at the keyboard would; returns once the server has
  // the events.
  void type(const std::string& keys) {
    const std::string cmd = "DISPLAY=" + name + " xdotool " + keys;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // The page with the hook installed for a controller session.
  std::unique_ptr<MainPage> controlling() {
    auto page = std::make_unique<MainPage>(
        [this]() -> ondix::Result<std::shared_ptr<input::KeyboardHook>, std::string> {
          auto real = input::KeyboardHook::open_x11(name);
          if (!real) return err(real.error());
          std::lock_guard lock(hooks_mutex);
          hook = std::make_shared<SeenHook>(std::move(*real));
          return std::shared_ptr<input::KeyboardHook>(hook);
        });
    page->start_session();
    set_main_window_focus(page->app(), true);
    EXPECT_TRUE(page->installed());
    return page;
  }

  std::unique_ptr<testing::Xvfb> server;
  std::string name;
  std::mutex hooks_mutex;
  std::shared_ptr<SeenHook> hook;
};

// With a focused plain X window that records the keys it gets.
class X11Hook : public PrivateDisplay {
 protected:
  void SetUp() override {
    PrivateDisplay::SetUp();
    target = std::make_unique<XClient>(name);
    target->focused_window();
  }
  std::unique_ptr<XClient> target;
};

TEST_F(X11Hook, SuperAndAltTabBecomeSystemKeysAndTheirRepeatsAreSwallowed) {
  auto page = controlling();
  type("key super");
  EXPECT_EQ(page->take(2), (std::vector<Key>{{227, true}, {227, false}}));
  // Tab held with Alt repeats (Super keys do not repeat on X11).
  type("keydown alt keydown Tab");
  ASSERT_TRUE(hook->wait_presses(SystemKey::tab, 3));
  type("keyup Tab key Tab keyup alt");
  EXPECT_EQ(page->take(4), (std::vector<Key>{{43, true}, {43, false}, {43, true}, {43, false}}));
  // Alt itself is not captured: the focused window has it.
  EXPECT_EQ(target->next_press(), XK_Alt_L);
  type("key ctrl+Escape key alt+Escape");
  EXPECT_EQ(page->take(4), (std::vector<Key>{{41, true}, {41, false}, {41, true}, {41, false}}));
  EXPECT_EQ(target->next_press(), XK_Control_L);
  EXPECT_EQ(target->next_press(), XK_Alt_L);
  // The right Super key (xdotool would press the left one with it).
  target->fake(XK_Super_R, true);
  target->fake(XK_Super_R, false);
  EXPECT_EQ(page->take(2), (std::vector<Key>{{231, true}, {231, false}}));
}

TEST_F(X11Hook, OtherKeysStillReachTheFocusedWindow) {
  auto page = controlling();
  // Tab and Esc alone, and a key typed while Super is held, go to the focused window.
  type("key Tab key Escape key a keydown super key e keyup super key b");
  EXPECT_EQ(target->next_press(), XK_Tab);
  EXPECT_EQ(target->next_press(), XK_Escape);
  EXPECT_EQ(target->next_press(), XK_a);
  EXPECT_EQ(target->next_press(), XK_e);
  // Super's release, which went to the window after the "e", is still reported once.
  EXPECT_EQ(target->next_press(), XK_b);
  EXPECT_EQ(page->take(2), (std::vector<Key>{{227, true}, {227, false}}));
  // Nothing else was captured: the next system key is the next event.
  type("key super");
  EXPECT_EQ(page->take(2), (std::vector<Key>{{227, true}, {227, false}}));
}

TEST_F(X11Hook, HeldKeysAreReleasedWhenTheFocusGoesAndTheShortcutsComeBack) {
  auto page = controlling();
  target->fake(XK_Super_R, true);
  target->fake(XK_Super_L, true);
  EXPECT_EQ(page->take(2), (std::vector<Key>{{231, true}, {227, true}}));
  set_main_window_focus(page->app(), false);
  EXPECT_FALSE(page->installed());
  EXPECT_EQ(page->take(2), (std::vector<Key>{{227, false}, {231, false}}));
  target->fake(XK_Super_L, false);
  target->fake(XK_Super_R, false);
  type("key alt+Tab");
  // With the hook gone, Alt+Tab reaches the focused window.
  EXPECT_EQ(target->next_press(), XK_Alt_L);
  EXPECT_EQ(target->next_press(), XK_Tab);
}

TEST_F(X11Hook, ACombinationAnotherProgramHoldsIsLeftToItAndTheOthersAreTaken) {
  XClient owner(name);
  owner.grab(XK_Tab, Mod1Mask);
  auto page = controlling();
  type("key alt+Tab");
  EXPECT_EQ(owner.next_press(), XK_Tab);
  type("key super key alt+shift+Tab");
  EXPECT_EQ(page->take(4), (std::vector<Key>{{227, true}, {227, false}, {43, true}, {43, false}}));
}

// Debian's Chromium as an app window showing a page that writes each key and each focus loss
// into its title, so the window's title tells what the page received.
class KeyPage {
 public:
  static constexpr const char* kBinary = "/usr/bin/chromium";

  explicit KeyPage(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) throw std::runtime_error("no display");
    // Windows come and go while they are looked at: errors on this connection are ignored, the
    // others go to the handler installed before.
    watcher_ = d_;
    previous_ = XSetErrorHandler(+[](::Display* d, XErrorEvent* e) -> int {
      if (d == watcher_) return 0;
      return previous_ ? previous_(d, e) : 0;
    });
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    char templ[] = "/tmp/ondix-atalhos-XXXXXX";
    if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp");
    dir_ = templ;
    std::ofstream(dir_ / "pagina.html") << R"(<!doctype html><title>pronta</title><script>
const vistos = [];
const ver = (s) => { vistos.push(s); document.title = vistos.join(' '); };
addEventListener('blur', () => ver('desfoco'));
addEventListener('keydown', (e) => { e.preventDefault(); ver('down:' + e.code); });
addEventListener('keyup', (e) => ver('up:' + e.code));
</script>)";
    const std::vector<std::string> args = {kBinary,
                                           "--no-sandbox",
                                           "--no-first-run",
                                           "--disable-gpu",
                                           "--disable-background-networking",
                                           "--disable-component-update",
                                           "--user-data-dir=" + (dir_ / "perfil").string(),
                                           "--app=file://" + (dir_ / "pagina.html").string()};
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      setenv("DISPLAY", display.c_str(), 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kBinary, argv.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
  }
  ~KeyPage() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // The handler stays (another may have been installed over it since); it only forwards now.
    watcher_ = nullptr;
    XCloseDisplay(d_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The page's window once its title satisfies `done`, looking again at every change of the
  // server's windows, for at most `bound`; `title` gets the last title seen.
  std::optional<Window> wait_title(const std::function<bool(const std::string&)>& done,
                                   std::string& title, std::chrono::milliseconds bound = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      Window root_ret, parent;
      Window* children = nullptr;
      unsigned n = 0;
      if (XQueryTree(d_, DefaultRootWindow(d_), &root_ret, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
          if (watched_.insert(children[i]).second)
            XSelectInput(d_, children[i], PropertyChangeMask);
          auto t = name_of(children[i]);
          if (t.empty()) continue;
          title = t;
          if (done(t)) {
            const Window w = children[i];
            XFree(children);
            return w;
          }
        }
        if (children) XFree(children);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      XFlush(d_);
      pollfd pfd{ConnectionNumber(d_), POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(left.count()));
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
      }
    }
  }
  void focus(Window w) {
    XSetInputFocus(d_, w, RevertToParent, CurrentTime);
    XSync(d_, False);
  }

 private:
  std::string name_of(Window w) {
    const Atom prop = XInternAtom(d_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w, prop, 0, 4096, False, utf8, &type, &format, &items, &after,
                           &data) == Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
    return out;
  }

  static inline ::Display* watcher_ = nullptr;
  static inline XErrorHandler previous_ = nullptr;
  ::Display* d_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::set<Window> watched_;
};

using BrowserUnderHook = PrivateDisplay;

TEST_F(BrowserUnderHook, TheFocusedBrowserKeepsItsFocusAndGetsEveryOtherKey) {
  if (access(KeyPage::kBinary, X_OK) != 0) GTEST_SKIP() << "no Chromium";
  KeyPage browser(name);
  std::string title;
  auto window = browser.wait_title([](const std::string& t) { return t == "pronta"; }, title);
  ASSERT_TRUE(window) << title;
  browser.focus(*window);
  // Chromium drops the keys that come before its page's first paint, which can be well after
  // the title shows on a loaded machine: the page takes keys once a probe key reaches it. A
  // probe that was dropped never comes, so another is typed until one does (bounded).
  const auto probed = [](const std::string& t) { return t.find("down:KeyX") != std::string::npos; };
  bool takes_keys = false;
  for (int i = 0; i < 30 && !takes_keys; ++i) {
    type("key x");
    takes_keys = browser.wait_title(probed, title, 1s).has_value();
  }
  ASSERT_TRUE(takes_keys) << title;
  auto page = controlling();
  // Tab alone, a key typed while Super is held, and plain letters reach the page; Super does not.
  type("key a key Tab key super+e key b");
  EXPECT_EQ(page->take(2), (std::vector<Key>{{227, true}, {227, false}}));
  ASSERT_TRUE(browser.wait_title(
      [](const std::string& t) { return t.find("up:KeyB") != std::string::npos; }, title))
      << title;
  std::istringstream seen(title);
  std::vector<std::string> presses;  // after the probes
  for (std::string word; seen >> word;) {
    EXPECT_NE(word, "desfoco") << "the grabs never take the focus from the page: " << title;
    if (word == "down:KeyX")
      presses.clear();
    else if (word.rfind("down:", 0) == 0)
      presses.push_back(word.substr(5));
  }
  EXPECT_EQ(presses, (std::vector<std::string>{"KeyA", "Tab", "KeyE", "KeyB"})) << title;
}

TEST_F(X11Hook, NoDisplayNoHook) {
  auto page = std::make_unique<MainPage>([] { return input::KeyboardHook::open_x11(":9999"); });
  page->start_session();
  set_main_window_focus(page->app(), true);
  EXPECT_FALSE(page->installed());
}

}  // namespace
}  // namespace ondix::app
