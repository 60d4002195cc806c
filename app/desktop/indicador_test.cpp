/*
 * Tests where the indicator window opens, how it keeps its place and size, who holds the focus
 * afterwards, when it counts as shown and when a move is written to disk. The first tests run
 * tables of cases through pure functions. The later ones build a Harness, which puts a fake
 * desktop and a hand-driven clock into the window state before the indicator is opened. A test
 * then makes the window appear on that desktop and advances the clock, which runs the delayed
 * calls that have come due. Results are read from the recorded launches, moves and resizes, and
 * from the position file.
 */
#include "app/desktop/indicador.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "app/comandos/registro.h"
#include "app/desktop/janelas.h"
#include "capture/fake_desktop_windows.h"
#include "core/base/testing/odd_profile_files.h"
#include "shell/testing/fake_window_launcher.h"

namespace ondix::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using capture::MonitorArea;
using capture::ScreenPoint;
using Clock = std::chrono::steady_clock;

// ---- Reading the saved place ----

TEST(IndicatorPosition, Decoding) {
  // The refused texts sit just beyond a rule: 2147483648 is one above the 32-bit maximum, 1.0 and
  // -0 are numbers but not accepted as integers, and a repeated x is refused instead of one of the
  // two being picked. An array must have exactly two elements.
  const struct {
    const char* text;
    std::optional<Posicao> want;
  } cases[] = {
      {R"({"x":100,"y":-50})", Posicao{100, -50}},
      {" {\"y\":2,\"x\":1,\"largura\":9}\n\t ", Posicao{1, 2}},
      {"[-2147483648,2147483647]", Posicao{-2147483648, 2147483647}},
      {R"({"x":1})", std::nullopt},
      {R"({"x":2147483648,"y":0})", std::nullopt},
      {R"({"x":0,"y":-2147483649})", std::nullopt},
      {R"({"x":1.0,"y":2})", std::nullopt},
      {R"({"x":-0,"y":2})", std::nullopt},
      {R"({"x":"1","y":2})", std::nullopt},
      {R"({"x":1,"x":2,"y":3})", std::nullopt},
      {R"({"x":1,"y":2} x)", std::nullopt},
      {R"({"x":1,"y":2}{})", std::nullopt},
      {"[1]", std::nullopt},
      {"[1,2,3]", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_posicao(c.text), c.want) << c.text;
}

TEST(IndicatorPosition, WrittenCompactAndReadBack) {
  EXPECT_EQ(encode_posicao({-1920, 24}), R"({"x":-1920,"y":24})");
  // The extremes of the range show that neither sign nor digits are lost on the way out and back.
  for (Posicao p : {Posicao{0, 0}, Posicao{-2147483648, 2147483647}})
    EXPECT_EQ(decode_posicao(encode_posicao(p)), p);
}

TEST(IndicatorPosition, ScaledSizesRoundHalvesAwayFromZero) {
  // 360 × 1.25 is exactly 450 and 376 × 1.5 exactly 564, so these two involve no rounding.
  EXPECT_EQ(scaled_pixels(360, 1.25), 450);
  EXPECT_EQ(scaled_pixels(376, 1.5), 564);
  // The product 2.5 is a tie: it goes up to 3 here and, with the sign turned, down to -3 below.
  EXPECT_EQ(scaled_pixels(1, 2.5), 3);
  EXPECT_EQ(scaled_pixels(-1, 2.5), -3);
  // 3.6e12 is beyond the 32-bit range, so the result is held at its maximum instead of wrapping.
  EXPECT_EQ(scaled_pixels(360, 1e10), 2147483647);
}

// ---- Where it opens ----

MonitorArea monitor(int left, int top, int w, int h, double scale = 1.0, bool primary = false) {
  // Not primary unless asked, so a case without a primary monitor needs nothing but the defaults.
  return {left, top, w, h, scale, primary};
}

TEST(IndicatorPlace, SavedPlaceFitsOrTheDefaultIsUsed) {
  // The second monitor has negative x coordinates; its right edge meets the primary's left edge at
  // x = 0.
  const std::vector<MonitorArea> two = {monitor(0, 0, 1920, 1080, 1.0, true),
                                        monitor(-1920, 0, 1920, 1080, 1.25)};
  // At scale 1 the rectangle at (1560, 792) ends exactly at 1560 + 360 = 1920 and 792 + 288 =
  // 1080, which still fits. At 1.25 it is 450 wide: from -500 it ends at -50, inside the left
  // monitor, but from -449 it ends at 1, one pixel over the edge at 0. The default on the primary
  // is 1920 - 376 = 1544; at 1.5 on a 2560 wide monitor it is 2560 - 564 = 1996, with 16 × 1.5 =
  // 24 from the top.
  const struct {
    const char* what;
    std::optional<Posicao> saved;
    // In the last case the right edge, 2147482000 + 2147483647, does not fit in 32 bits, so the
    // edges have to be added in a wider type.
    std::vector<MonitorArea> monitors;
    // None when the saved place does not fit and there is no primary monitor to take the default
    // from.
    std::optional<IndicatorPlace> want;
  } cases[] = {
      {"touches the right and bottom edges", Posicao{1560, 792}, two,
       IndicatorPlace{{1560, 792}, 1.0, true}},
      {"one pixel further right", Posicao{1561, 792}, two, IndicatorPlace{{1544, 16}, 1.0, false}},
      {"one pixel further down", Posicao{1560, 793}, two, IndicatorPlace{{1544, 16}, 1.0, false}},
      {"on a scaled monitor left of the primary", Posicao{-500, 100}, two,
       IndicatorPlace{{-500, 100}, 1.25, true}},
      {"scaled size does not fit", Posicao{-449, 100}, two, IndicatorPlace{{1544, 16}, 1.0, false}},
      {"above every monitor", Posicao{100, -1}, two, IndicatorPlace{{1544, 16}, 1.0, false}},
      {"no saved place", std::nullopt, two, IndicatorPlace{{1544, 16}, 1.0, false}},
      {"default on a scaled primary",
       std::nullopt,
       {monitor(0, 0, 2560, 1440, 1.5, true)},
       IndicatorPlace{{1996, 24}, 1.5, false}},
      {"default on a primary that is not first",
       std::nullopt,
       {monitor(0, 0, 800, 600), monitor(800, 100, 1000, 700, 1.0, true)},
       IndicatorPlace{{1424, 116}, 1.0, false}},
      {"no monitors", Posicao{10, 10}, {}, std::nullopt},
      {"no primary", Posicao{5000, 10}, {monitor(0, 0, 800, 600)}, std::nullopt},
      {"fits a monitor that is not primary",
       Posicao{10, 10},
       {monitor(0, 0, 800, 600)},
       IndicatorPlace{{10, 10}, 1.0, true}},
      {"no overflow at the far edge",
       Posicao{2147483000, 2147483000},
       {monitor(2147482000, 2147482000, 2147483647, 2147483647, 1.0, true)},
       IndicatorPlace{{2147483000, 2147483000}, 1.0, true}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_indicator_place(c.saved, c.monitors), c.want) << c.what;
}

TEST(IndicatorMoves, WhichMovesAreIgnored) {
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  // The pairs mark the exact limits: 900 ms is still ignored and 1000 ms is not; -30000 is ignored
  // and -29999 is not. An unknown minimized state does not hold a move back.
  const struct {
    const char* what;
    std::optional<Clock::time_point> opened;
    // Added to t0 to give the time of the move, so for an opened window it is the window's age.
    Clock::duration since;
    int x, y;
    std::optional<bool> minimized;
    bool ignored;
  } cases[] = {
      {"0.9 s after creation", t0, 900ms, 10, 10, false, true},
      {"1.0 s after creation", t0, 1000ms, 10, 10, false, false},
      {"never created", std::nullopt, 0ms, 10, 10, false, false},
      {"far off to the left", t0, 5s, -30000, 10, false, true},
      {"far off above", t0, 5s, 10, -30000, false, true},
      {"just short of far off", t0, 5s, -29999, -29999, false, false},
      {"minimized", t0, 5s, 10, 10, true, true},
      {"unknown whether minimized", t0, 5s, 10, 10, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(indicator_move_ignored(c.opened, t0 + c.since, c.x, c.y, c.minimized), c.ignored)
        << c.what;
}

// ---- Opening and saving, with a pinned clock and timers run by the test ----

// A clock that moves only when the test says, and the delayed calls due by then.
class ManualTime {
 public:
  // Both hooks keep a pointer to this object, so it must live as long as anything may call them.
  void install(IndicatorDesktop& d) {
    d.now = [this] {
      std::lock_guard lock(mutex_);
      return now_;
    };
    d.after = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      std::lock_guard lock(mutex_);
      due_.emplace(now_ + delay, std::move(fn));
    };
  }
  // Runs every call due up to now + `by`, in time order, the clock standing at each one's time.
  void advance(Clock::duration by) {
    // The end is fixed once, but the queue is looked at anew in each round. A call that schedules
    // another 100 ms later therefore has that one run in the same advance, as long as it falls no
    // later than the end.
    Clock::time_point end;
    {
      std::lock_guard lock(mutex_);
      end = now_ + by;
    }
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (due_.empty() || due_.begin()->first > end) {
          now_ = end;
          return;
        }
        // The clock steps to the due time before the call runs, so a delay the call asks for is
        // counted from there and not from the end of the advance.
        now_ = due_.begin()->first;
        fn = std::move(due_.begin()->second);
        due_.erase(due_.begin());
      }
      // Runs with the lock released: the call may read the clock or schedule a further call, and
      // both take the same mutex, which is not recursive.
      fn();
    }
  }

 private:
  std::mutex mutex_;
  Clock::time_point now_ = Clock::time_point{} + 1000h;
  // A multimap keeps several calls due at the same instant, in the order in which they were
  // scheduled.
  std::multimap<Clock::time_point, std::function<void()>> due_;
};

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name over the six X, so it needs a writable buffer and not a
    // constant.
    std::string t = (fs::temp_directory_path() / "ondix-indicador-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    // The overload with an error code does not throw for a file system error, which matters inside
    // a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// None when the file cannot be opened, which keeps a missing file apart from an empty one.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view text) {
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the caller goes on. Earlier content is replaced.
  std::ofstream(p, std::ios::binary) << text;
}

constexpr capture::DesktopWindowId kWindow = 0x2a00007;

// Members are built in the order they are declared: the handle is made from the shell, the runtime
// and the commands, so it has to come after them.
struct Harness {
  // Shared with the launcher, which is moved into the shell; through this pointer a test still
  // sees what was launched.
  std::shared_ptr<shell::testing::FakeWindowLauncher::State> launches =
      std::make_shared<shell::testing::FakeWindowLauncher::State>();
  rt::Runtime runtime{1, 1};
  shell::Shell sh{shell::Shell::Config{},
                  std::make_unique<shell::testing::FakeWindowLauncher>(launches)};
  CommandRegistry commands;
  AppHandle app{sh, runtime, commands};
  TempDir data;
  std::shared_ptr<capture::testing::FakeDesktopWindows> desktop =
      std::make_shared<capture::testing::FakeDesktopWindows>();
  std::shared_ptr<WindowEventState> state = std::make_shared<WindowEventState>();
  ManualTime time;

  Harness() {
    sh.start_bridge();
    // The folder is named here but not created, so a test that saves nothing starts without it.
    state->profile_dir = data.path / "perfil";
    state->webview_dir = data.path / "webview";
    state->indicator_desktop->windows = desktop;
    // Done before a test can open the window, so that the opening already runs on the pinned
    // clock.
    time.install(*state->indicator_desktop);
    desktop->monitor_list = {monitor(0, 0, 1920, 1080, 1.0, true)};
  }
  ~Harness() {
    // The runtime's threads are stopped and joined while the members still exist, since work
    // running there may use them.
    runtime.stop();
    runtime.join();
  }
  fs::path file() const { return state->profile_dir / kIndicatorPositionFile; }
  void save(std::string_view text) {
    fs::create_directories(state->profile_dir);
    write_file(file(), text);
  }
  // The browser maps the new window at `at`.
  void window_appears(ScreenPoint at, bool minimized = false) {
    std::lock_guard lock(desktop->mutex);
    desktop->windows[kWindow] = {
        {"ondix-viewer", "Ondix Viewer — Sessão ativa com Ana"}, at, minimized};
  }
  // Returns a copy made under the lock, so it can be compared after the lock is gone.
  std::vector<std::pair<capture::DesktopWindowId, ScreenPoint>> moves() {
    std::lock_guard lock(desktop->mutex);
    return desktop->moves;
  }
  // Calls the indicator's handler directly. The guard that on_window_event checks first is
  // bypassed, so the tests need not set it.
  void move(int x, int y) { on_indicator_window_event(app, *state, x, y); }
};

TEST(IndicatorOpen, OpensAtTheSavedPlaceAndPutsTheWindowThereWhenItLandsElsewhere) {
  Harness h;
  h.save(R"({"x":100,"y":50})");
  open_indicator_window(h.app, *h.state);
  auto launch = h.launches->wait_launch(1);
  ASSERT_TRUE(launch);
  // At scale 1 logical and physical pixels are the same, so the saved numbers reach the launch
  // unchanged.
  EXPECT_EQ(launch->position, (shell::WindowPosition{100, 50}));
  EXPECT_EQ(launch->width, 360);
  // Lower than the 288 that the fit test asks room for.
  EXPECT_EQ(launch->height, 240);
  EXPECT_EQ(launch->data_dir, h.state->webview_dir);
  EXPECT_NE(launch->url.find("pagina=indicador.html&janela=indicador"), std::string::npos);

  h.time.advance(300ms);
  EXPECT_TRUE(h.moves().empty()) << "nothing to move before the window is mapped";
  h.window_appears({10, 10});
  h.time.advance(100ms);
  // The window landed at (10, 10) and not at the saved place, hence one corrective move.
  EXPECT_EQ(h.moves(), (decltype(h.moves()){{kWindow, {100, 50}}}));
  h.time.advance(10s);
  EXPECT_EQ(h.moves().size(), 1u) << "the search ends once the window was placed";
}

TEST(IndicatorOpen, DefaultPlaceOnAScaledPrimaryIsGivenInLogicalPixels) {
  Harness h;
  h.desktop->monitor_list = {monitor(0, 0, 2560, 1440, 1.5, true)};
  h.save(R"({"x":2400,"y":10})");  // does not fit: 2400 + 540 > 2560
  // On the desktop before the opening, so it is found and moved without the clock being advanced.
  h.window_appears({7, 7});
  open_indicator_window(h.app, *h.state);
  auto launch = h.launches->wait_launch(1);
  ASSERT_TRUE(launch);
  // The launch takes logical pixels: 1996 / 1.5 = 1330.67, rounded to 1331, and 24 / 1.5 = 16. The
  // rounding loses the exact pixel, while the move below is given in physical pixels and hits it.
  EXPECT_EQ(launch->position, (shell::WindowPosition{1331, 16}));
  EXPECT_EQ(h.moves(), (decltype(h.moves()){{kWindow, {1996, 24}}}));
}

TEST(IndicatorOpen, AWindowAlreadyInPlaceIsNotMoved) {
  Harness h;
  // This is the default place on the harness's monitor, 1920 - 376 = 1544 and 16, and no place was
  // saved.
  h.window_appears({1544, 16});
  open_indicator_window(h.app, *h.state);
  ASSERT_TRUE(h.launches->wait_launch(1));
  h.time.advance(20s);
  EXPECT_TRUE(h.moves().empty());
}

TEST(IndicatorOpen, WithoutAPlaceTheWindowManagerDecides) {
  // With readable monitors the saved place fails because 700 + 360 = 1060 is beyond 800, and no
  // primary means no default. In the failing case the harness's own monitor would have had room
  // for it, so the missing position comes from the failed query alone.
  for (bool monitors_fail : {true, false}) {
    Harness h;
    if (monitors_fail)
      h.desktop->monitors_error = "XRRGetMonitors: conexão perdida";  // the saved place is unused
    else
      h.desktop->monitor_list = {monitor(0, 0, 800, 600)};  // no primary, and it does not fit
    h.save(R"({"x":700,"y":5})");
    h.window_appears({10, 10});
    open_indicator_window(h.app, *h.state);
    auto launch = h.launches->wait_launch(1);
    ASSERT_TRUE(launch);
    EXPECT_FALSE(launch->position) << monitors_fail;
    h.time.advance(20s);
    EXPECT_TRUE(h.moves().empty()) << monitors_fail;
  }
}

// What someone else may leave at the place's name is passed over at once: the window opens at
// the default place.
TEST(IndicatorOpen, ASpecialFileForThePlaceIsPassedOver) {
  for (const auto& special : base::testing::special_files()) {
    SCOPED_TRACE(special.name);
    Harness h;
    // The folder must exist first, because the special file is planted under the name the place is
    // read from.
    fs::create_directories(h.state->profile_dir);
    ASSERT_TRUE(special.plant(h.file()));
    open_indicator_window(h.app, *h.state);
    auto launch = h.launches->wait_launch(1);
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->position, (shell::WindowPosition{1544, 16}));
  }
}

TEST(IndicatorOpen, AnExistingWindowIsShownWhereItIs) {
  Harness h;
  open_indicator_window(h.app, *h.state);
  ASSERT_TRUE(h.launches->wait_launch(1));
  h.window_appears({400, 300}, /*minimized=*/true);
  h.time.advance(200ms);
  // The first opening moved the window from (400, 300) to the default place; the count must stay
  // at this one move.
  ASSERT_EQ(h.moves().size(), 1u);
  // This place would fit, so a second opening that applied it would show up as a second move.
  h.save(R"({"x":100,"y":100})");
  open_indicator_window(h.app, *h.state);
  EXPECT_EQ(h.desktop->unminimized, 1);
  h.time.advance(20s);
  EXPECT_EQ(h.moves().size(), 1u);
  std::lock_guard lock(h.launches->mutex);
  EXPECT_EQ(h.launches->launches.size(), 1u);
}

// A browser already running opens the window at the size of the window it was started with.
TEST(IndicatorOpen, TheWindowIsGivenItsSizeAtItsMonitorsScale) {
  for (const double scale : {1.0, 1.5}) {
    Harness h;
    h.desktop->monitor_list = {monitor(0, 0, 2560, 1440, scale, true)};
    h.window_appears({7, 7});
    // Neither the 360 × 240 of scale 1 nor the 540 × 360 of scale 1.5, so a resize is needed in
    // both rounds.
    h.desktop->windows[kWindow].size = {880, 640};
    open_indicator_window(h.app, *h.state);
    ASSERT_TRUE(h.launches->wait_launch(1));
    h.time.advance(5s);
    std::lock_guard lock(h.desktop->mutex);
    const capture::ScreenSize size{scaled_pixels(360, scale), scaled_pixels(240, scale)};
    // One resize only, although the clock ran on for five seconds.
    EXPECT_EQ(h.desktop->resizes, (decltype(h.desktop->resizes){{kWindow, size}})) << scale;
  }
  // A window at its size is left alone.
  Harness h;
  h.window_appears({7, 7});
  h.desktop->windows[kWindow].size = {360, 240};
  open_indicator_window(h.app, *h.state);
  ASSERT_TRUE(h.launches->wait_launch(1));
  h.time.advance(5s);
  EXPECT_TRUE(h.desktop->resizes.empty());
}

// The focus the browser gives the new window goes back to the window the person is in, from the
// launch until a while after the browser's activation of the window; later the user may give the
// indicator the focus. On a busy machine the browser maps the window late, before its page has
// set its title, or after.
TEST(IndicatorOpen, TheFocusTheBrowserTakesGoesBackWhereThePersonWas) {
  constexpr capture::DesktopWindowId kTyping = 0x1c00003, kOther = 0x1e00005, kMain = 0x2a00002;
  struct Case {
    const char* name;
    // Counted from the launch, or from 100 ms after it when the window is titled while unmapped.
    Clock::duration maps_after;
    const char* title;     // the new window's when it maps
    bool titled_unmapped;  // its page set its title before the browser mapped it
  };
  for (const auto& c :
       {Case{"at once, with its title", 100ms, "Ondix Viewer — Sessão ativa", false},
        Case{"late, before its title", 5s, "127.0.0.1_/_inicio", false},
        Case{"late, titled while unmapped", 5s, "Ondix Viewer — Sessão ativa", true},
        Case{"very late", 40s, "127.0.0.1_/_inicio", false}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.desktop->focused = kTyping;
    // The main window has the same class as the new one, so the class alone cannot tell which of
    // them holds the focus.
    h.desktop->windows[kMain] = {{"ondix-viewer", "Ondix Viewer"}, {0, 0}};
    open_indicator_window(h.app, *h.state);
    ASSERT_TRUE(h.launches->wait_launch(1));
    const auto focused = [&] {
      std::lock_guard lock(h.desktop->mutex);
      return h.desktop->focused;
    };
    const auto take_focus = [&](capture::DesktopWindowId w) {
      std::lock_guard lock(h.desktop->mutex);
      h.desktop->focused = w;
    };
    if (c.titled_unmapped) {
      h.time.advance(100ms);
      std::lock_guard lock(h.desktop->mutex);
      h.desktop->windows[kWindow] = {{"ondix-viewer", c.title}, {1544, 16}};
      // The window exists and has its title but is not on screen. Finding it in this state must
      // not end the watch, since the browser takes the focus only when it maps the window five
      // seconds later.
      h.desktop->windows[kWindow].viewable = false;
    }
    h.time.advance(c.maps_after);
    {
      std::lock_guard lock(h.desktop->mutex);
      // A fresh entry, so viewable is back at its default and the window counts as mapped.
      h.desktop->windows[kWindow] = {{"ondix-viewer", c.title}, {1544, 16}};
    }
    take_focus(kWindow);
    h.time.advance(100ms);
    EXPECT_EQ(focused(), kTyping);
    // The person moves to another window of theirs, and then to the program's main window; each
    // time the browser activates the new window again, the focus goes back there.
    for (const auto person : {kOther, kMain}) {
      take_focus(person);
      // Half a second for the watch to notice where the person is now; that window, and not the
      // one from before the launch, must get the focus back.
      h.time.advance(500ms);
      take_focus(kWindow);
      // The focus has to return within 20 ms, much sooner than in the first check above.
      h.time.advance(20ms);
      EXPECT_EQ(focused(), person);
    }
    // The user's click, once the activation is over.
    h.time.advance(2s);
    take_focus(kWindow);
    // Far longer than the 20 ms in which a taken focus was handed back before, so the click would
    // have been undone by now if the watch still ran.
    h.time.advance(5s);
    EXPECT_EQ(focused(), kWindow);
  }
}

// The watch ends a minute after the launch: a window the browser maps later keeps the focus.
TEST(IndicatorOpen, TheFocusIsWatchedForAMinuteAtMost) {
  constexpr capture::DesktopWindowId kTyping = 0x1c00003;
  Harness h;
  h.desktop->focused = kTyping;
  open_indicator_window(h.app, *h.state);
  ASSERT_TRUE(h.launches->wait_launch(1));
  // One second past the minute, with no indicator window on the desktop in all that time.
  h.time.advance(61s);
  {
    std::lock_guard lock(h.desktop->mutex);
    h.desktop->windows[kWindow] = {{"ondix-viewer", "Ondix Viewer — Sessão ativa"}, {1544, 16}};
    h.desktop->focused = kWindow;
  }
  h.time.advance(1s);
  std::lock_guard lock(h.desktop->mutex);
  EXPECT_EQ(h.desktop->focused, kWindow);
  // Nothing was even tried: the focus was not given away and then regained.
  EXPECT_TRUE(h.desktop->focus_given.empty());
}

// The watch of the indicator asks the window, not its page: a window whose page has not
// connected yet is shown; one hidden, unmapped or minimized is not.
TEST(IndicatorShown, JudgedByTheWindow) {
  Harness h;
  EXPECT_FALSE(indicator_window_shown(h.app, *h.state)) << "no window";
  open_indicator_window(h.app, *h.state);
  ASSERT_TRUE(h.launches->wait_launch(1));
  // A launch still under way counts as shown; otherwise the watchdog would open the indicator
  // again while the browser is starting.
  EXPECT_TRUE(indicator_window_shown(h.app, *h.state)) << "being opened, not on the desktop yet";
  h.window_appears({1544, 16});
  h.time.advance(100ms);
  EXPECT_TRUE(indicator_window_shown(h.app, *h.state)) << "mapped, its page not connected";
  {
    std::lock_guard lock(h.desktop->mutex);
    h.desktop->windows[kWindow].viewable = false;
  }
  EXPECT_FALSE(indicator_window_shown(h.app, *h.state)) << "unmapped";
  {
    std::lock_guard lock(h.desktop->mutex);
    h.desktop->windows[kWindow].viewable = true;
    h.desktop->windows[kWindow].minimized = true;
  }
  EXPECT_FALSE(indicator_window_shown(h.app, *h.state)) << "minimized";
  {
    std::lock_guard lock(h.desktop->mutex);
    h.desktop->windows[kWindow].minimized = false;
  }
  EXPECT_TRUE(indicator_window_shown(h.app, *h.state));
  // The shell returns an error or none, so false means the hiding worked. The test leaves the
  // desktop entry viewable and not minimized.
  ASSERT_FALSE(h.sh.hide(kIndicatorLabel));
  EXPECT_FALSE(indicator_window_shown(h.app, *h.state)) << "hidden";
}

TEST(IndicatorSave, ThreeMovesAFifthOfASecondApartWriteOnceTheLastPlace) {
  Harness h;
  open_indicator_window(h.app, *h.state);
  // Gets past the first second, in which moves are ignored.
  h.time.advance(2s);
  h.move(10, 10);
  h.time.advance(200ms);
  h.move(20, 20);
  h.time.advance(200ms);
  h.move(30, 40);
  // Counted from the first move, the moves come at 0, 200 and 400 ms and this stops at 999 ms. The
  // 600 ms of the first two moves ended at 600 and 800 ms without a write, because a later move
  // had replaced them; the last one is due at 1000 ms.
  h.time.advance(599ms);
  EXPECT_FALSE(fs::exists(h.file())) << "no write before 600 ms after the last move";
  h.time.advance(1ms);
  EXPECT_EQ(read_file(h.file()), R"({"x":30,"y":40})");
  struct stat st {};
  ASSERT_EQ(::stat(h.file().c_str(), &st), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(h.state->profile_dir / "indicador-janela.json.tmp"));

  // Moves further apart than the delay are written each on its own.
  h.move(50, 60);
  h.time.advance(600ms);
  EXPECT_EQ(read_file(h.file()), R"({"x":50,"y":60})");
}

TEST(IndicatorSave, MovesThatAreNotTheUsersAreNotSaved) {
  Harness h;
  open_indicator_window(h.app, *h.state);
  h.time.advance(900ms);
  h.move(10, 10);  // 0.9 s after creation
  h.time.advance(1s);
  // The window is now 1.9 s old, so its age no longer explains why a move is ignored; the far-off
  // coordinates do, and for the next move the minimized state.
  h.move(-32000, -32000);
  h.window_appears({1544, 16}, /*minimized=*/true);
  h.move(15, 15);
  // Longer than the 600 ms delay, so an accepted move would have been written by now.
  h.time.advance(1s);
  EXPECT_FALSE(fs::exists(h.file()));

  // A window whose state cannot be read is taken as not minimized.
  h.desktop->minimized_error = "BadWindow";
  h.move(20, 20);
  h.time.advance(600ms);
  EXPECT_EQ(read_file(h.file()), R"({"x":20,"y":20})");
}

TEST(IndicatorSave, TheMoveThatPlacesTheWindowCountsAsPartOfOpening) {
  Harness h;
  open_indicator_window(h.app, *h.state);
  h.time.advance(3s);  // the browser maps the window late, elsewhere
  h.window_appears({10, 10});
  h.time.advance(100ms);
  ASSERT_EQ(h.moves().size(), 1u);
  h.time.advance(500ms);
  // This comes 3.6 s after the opening but at most 0.6 s after the window was put in place.
  // Measured from the opening alone it would pass for the user's move.
  h.move(1544, 16);  // the browser reports the place it was put at
  h.time.advance(1s);
  EXPECT_FALSE(fs::exists(h.file())) << "the default place is not taken for the user's";
  h.move(700, 500);
  h.time.advance(600ms);
  EXPECT_EQ(read_file(h.file()), R"({"x":700,"y":500})");
}

TEST(IndicatorSave, WithoutADataFolderNothingIsSaved) {
  Harness h;
  // An empty path means there is no data folder.
  h.state->profile_dir.clear();
  open_indicator_window(h.app, *h.state);
  h.time.advance(2s);
  h.move(10, 10);
  h.time.advance(1s);
  // The move was turned away before it was counted, and the counter still has its first value.
  EXPECT_EQ(h.state->move_generation->load(), 0u);
}

TEST(IndicatorSave, AFailedWriteKeepsTheFileThatWasThere) {
  TempDir dir;
  const fs::path file = dir.path / kIndicatorPositionFile;
  write_file(file, R"({"x":1,"y":2})");
  // Writes beyond 5 bytes fail (EFBIG): the new place cannot be written whole.
  struct sigaction ignore {
  }, old{};
  // By default SIGXFSZ ends the process; with the signal ignored, the write fails with EFBIG
  // instead and the error can be reported.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again afterwards.
  rlimit small = before;
  small.rlim_cur = 5;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto e = save_indicator_position(dir.path, -1920, 1080);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::sigaction(SIGXFSZ, &old, nullptr);
  // Checked after the limit and the signal handling are put back: a failed ASSERT leaves the test
  // at once, and both settings hold for the whole process.
  ASSERT_TRUE(e);
  EXPECT_EQ(read_file(file), R"({"x":1,"y":2})");
  EXPECT_FALSE(fs::exists(dir.path / "indicador-janela.json.tmp"));
}

TEST(IndicatorSave, FolderCreatedOrTheFailureReported) {
  TempDir dir;
  // False means no error was returned; both missing folder levels were created.
  EXPECT_FALSE(save_indicator_position(dir.path / "a" / "b", 3, 4));
  EXPECT_EQ(read_file(dir.path / "a" / "b" / kIndicatorPositionFile), R"({"x":3,"y":4})");

  // A regular file stands where the folder should be, so the folder cannot be created.
  write_file(dir.path / "arquivo", "");
  EXPECT_TRUE(save_indicator_position(dir.path / "arquivo", 3, 4)) << "the folder is a file";
  // A folder already has the position file's own name, and a file cannot take its place.
  fs::create_directories(dir.path / "c" / kIndicatorPositionFile);
  EXPECT_TRUE(save_indicator_position(dir.path / "c", 3, 4)) << "the file is a folder";
}

}  // namespace
}  // namespace ondix::app
