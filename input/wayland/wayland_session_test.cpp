// The controller's input and clipboard on a real GNOME Wayland desktop: the whole binary runs
// inside one headless session (tests/wayland/gnome_session.py), with a Wayland-native window
// that logs what reaches it (tests/wayland/test_window.py) and wl-clipboard as another program.
// Each case opens remote-desktop sessions of its own, as host sessions do. Mutter runs without
// its window animations (the map animation scales a new window up from its middle for a quarter
// of a second, which moves the window's pixels under the pointer).
#include "capture/wayland/remote_desktop.h"
#include "core/base/spawn.h"
#include "input/clipboard/system_clipboard.h"
#include "input/input_injector.h"
#include "input/input_thread.h"
#include "input/key_flood.h"
#include "tests/wayland/test_window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <iostream>
#include <thread>

namespace ondix::input {
namespace {

using namespace std::chrono_literals;
using testing::WaylandTestWindow;

constexpr auto kBound = std::chrono::seconds(20);

capture::SharedRemoteDesktop open_session() {
  auto session = capture::open_remote_desktop_session({});
  if (!session)
    throw std::runtime_error("open_remote_desktop_session: " + session.error().message());
  return std::move(*session);
}

// Runs `argv` to its end, feeding nothing; its standard output, or nothing when it failed or
// its output did not end within kBound (it is killed then). A program that leaves a process
// of its own behind (wl-copy serves the clipboard until another program takes it) must not hand
// it this output: `keep_output` false gives it /dev/null.
std::optional<std::string> run_program(const std::vector<std::string>& argv,
                                       bool keep_output = true) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  proc::ChildStdio stdio;
  stdio.in = proc::ChildStdio::kNull;
  stdio.out = keep_output ? out[1] : proc::ChildStdio::kNull;
  auto pid = proc::spawn_program(argv, stdio);
  ::close(out[1]);
  if (!pid) {
    ::close(out[0]);
    return std::nullopt;
  }
  // The read end sees EOF when the program (and anything holding its output) has ended.
  std::string text;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    ended = n <= 0;
  }
  ::close(out[0]);
  // Then the program's own end, within what is left of the bound.
  bool exited = false;
  if (const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)); pidfd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    exited = ended && left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1;
    ::close(pidfd);
  }
  if (!exited) ::kill(*pid, SIGKILL);
  int status = 0;
  ::waitpid(*pid, &status, 0);
  if (!exited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

class WaylandSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { window_ = WaylandTestWindow::start({}); }
  static void TearDownTestSuite() { window_.reset(); }
  // Moves back and forth between two places until the window reports the pointer exactly where
  // it was sent; each try waits for the window's report, with a bound. False when it never does.
  static bool pointer_settles(InputInjector& in, DisplayId display) {
    for (int i = 0; i < 20; ++i) {
      const float y = i % 2 == 0 ? 0.125f : 0.1875f;  // exact binary fractions: whole pixels
      if (!in.move(0.125f, y, display)) return false;
      const std::string place = "motion 160 " + std::to_string(i % 2 == 0 ? 100 : 150);
      for (std::string line = window_->wait_for("", 2s); !line.empty();
           line = window_->wait_for("", 2s)) {
        if (line == place) return true;
        // Seen elsewhere (an enter where the new pointer was, a move that came before): again.
        if (line.rfind("motion ", 0) == 0 || line.rfind("enter ", 0) == 0) break;
      }
    }
    return false;
  }
  static inline std::unique_ptr<WaylandTestWindow> window_;
};

// USB HID usages of "ondix42", and the key names the window logs for them.
struct TypedKey {
  std::uint16_t usage;
  const char* name;
};
constexpr TypedKey kOndix42[] = {{0x12, "o"}, {0x11, "n"}, {0x07, "d"}, {0x0C, "i"},
                                 {0x1B, "x"}, {0x21, "4"}, {0x1F, "2"}};

TEST_F(WaylandSessionTest, TypedTextArrivesWholeAndInOrderFirstKeyIncludedInEveryNewSession) {
  // Mutter swallowed the first key of each new remote-desktop session; twice shows it is not
  // only the first session of the compositor.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto session = open_session();
    auto injector = create_input_injector_wayland(session);
    ASSERT_TRUE(injector) << injector.error().message();
    // The window gets the keyboard before the controller has typed anything.
    ASSERT_FALSE(window_->wait_for("focus in").empty());
    for (const auto& k : kOndix42) {
      ASSERT_TRUE((*injector)->key(k.usage, true));
      ASSERT_TRUE((*injector)->key(k.usage, false));
    }
    std::vector<std::string> keys;
    for (const auto& line : window_->lines_until("key 2", kBound))
      if (line.rfind("key ", 0) == 0) keys.push_back(line.substr(4));
    std::vector<std::string> typed;
    for (const auto& k : kOndix42) typed.push_back(k.name);
    EXPECT_EQ(keys, typed);
    injector->reset();
    session.reset();
    // The session's keyboard has gone with it; the next session's must come anew.
    ASSERT_FALSE(window_->wait_for("focus out").empty());
  }
}

// The controller floods the session with key presses faster than the compositor takes them
// (about 1,400 a second), and the session ends while they are being typed: the compositor's
// session closes at once (the window loses that session's keyboard), not after what was queued.
TEST_F(WaylandSessionTest, TheEndOfASessionClosesTheCompositorSessionAtOnce) {
  auto session = open_session();
  const DisplayId display = session->streams().front().id;
  InputThreadDeps deps;
  deps.make_injector = [session] { return create_input_injector_wayland(session); };
  auto started = start_input_thread(display, std::move(deps));
  ASSERT_TRUE(started) << started.error().message();
  session.reset();  // the input thread holds the only share, as in a host session's end
  ASSERT_FALSE(window_->wait_for("focus in").empty());

  KeyFlood controller(std::move(*started));
  for (int i = 0; i < 20; ++i)
    if (window_->wait_for("key a").empty()) break;
  const bool controller_ended = controller.end(kBound);
  const auto ended_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(controller_ended);
  const auto lines = window_->lines_until("focus out", kBound);
  const auto closed_after = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - ended_at);
  const auto keys = std::count_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.rfind("key a", 0) == 0; });
  std::cout << "presses sent " << controller.presses() << ", seen after the end " << keys
            << ", the session closed " << closed_after.count() << " ms after the end\n";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "focus out") << "the compositor session is still open";
  EXPECT_LT(closed_after, 2s);
}

TEST_F(WaylandSessionTest, PointerMovesClicksAndTheWheelLandWhereTheControllerPointed) {
  auto session = open_session();
  auto injector = create_input_injector_wayland(session);
  ASSERT_TRUE(injector) << injector.error().message();
  auto& in = **injector;
  const DisplayId display = session->streams().front().id;
  ASSERT_EQ(session->streams().front().width, 1280u);

  // A session's first move makes the seat's pointer; the window learns of it only once it has
  // bound it, and moves before that reach nobody. A person's pointer comes onto the picture
  // before it clicks there; this one moves until the window sees it where it was sent.
  ASSERT_TRUE(pointer_settles(in, display));
  // The window's pixels are the monitor's (it is fullscreen there).
  ASSERT_TRUE(in.move(0.25f, 0.5f, display));
  EXPECT_EQ(window_->wait_for("motion 320 400"), "motion 320 400");
  ASSERT_TRUE(in.button(MouseButtonKind::Left, true));
  ASSERT_TRUE(in.button(MouseButtonKind::Left, false));
  EXPECT_EQ(window_->wait_for("button"), "button 1 320 400");

  ASSERT_TRUE(in.move(0.75f, 0.25f, display));
  EXPECT_EQ(window_->wait_for("motion 960 200"), "motion 960 200");
  ASSERT_TRUE(in.button(MouseButtonKind::Right, true));
  ASSERT_TRUE(in.button(MouseButtonKind::Right, false));
  EXPECT_EQ(window_->wait_for("button"), "button 3 960 200");

  // Ours: positive dy scrolls up, positive dx to the right; 120 a notch. A Shift press after
  // each wheel marks its end (a move did too, but now and then a move that followed a notch at
  // once never reached the window).
  struct Case {
    std::int32_t dx, dy;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {0, 120, {"scroll up"}},
      {0, -240, {"scroll down", "scroll down"}},
      {240, 0, {"scroll right", "scroll right"}},
      {-120, 0, {"scroll left"}},
      {0, 60, {}},  // half a notch waits for the other half
      {0, 60, {"scroll up"}},
  };
  constexpr std::uint16_t kHidLeftShift = 0xE1;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dx << "," << c.dy);
    ASSERT_TRUE(in.wheel(c.dx, c.dy));
    ASSERT_TRUE(in.key(kHidLeftShift, true));
    ASSERT_TRUE(in.key(kHidLeftShift, false));
    auto lines = window_->lines_until("key Shift_L", kBound);
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back(), "key Shift_L");
    lines.pop_back();
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(WaylandSessionTest, ClipboardTextTravelsBothWaysWithAWaylandProgram) {
  auto session = open_session();
  // wl-clipboard takes the clipboard through a surface of its own, which needs a keyboard.
  auto injector = create_input_injector_wayland(session);
  ASSERT_TRUE(injector) << injector.error().message();
  auto made = clipboard::SystemClipboard::create_wayland(session);
  ASSERT_TRUE(made) << made.error();
  auto& board = **made;
  ASSERT_TRUE(board.listens());

  // The controller's text, pasted by a Wayland program; the clipboard thread answers while it
  // waits for changes.
  const std::string ours = "do controlador: ação ✓";
  ASSERT_TRUE(board.write_text(ours));
  std::atomic<bool> stop = false, changed = false;
  std::thread clipboard_thread([&] {
    while (!stop)
      if (board.wait_change(50ms)) changed = true;
  });
  const auto pasted = run_program({"wl-paste", "--no-newline", "--type", "text/plain"});
  stop = true;
  clipboard_thread.join();
  ASSERT_TRUE(pasted);
  EXPECT_EQ(*pasted, ours);
  EXPECT_FALSE(changed);  // our own text is no change

  // A Wayland program copies: a change, and its text is what a read gives.
  const std::string theirs = "de um programa Wayland: água";
  ASSERT_TRUE(run_program({"wl-copy", "--", theirs}, false));
  ASSERT_TRUE(board.wait_change(kBound));
  auto read = board.read_text();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, theirs);
  EXPECT_TRUE(read->complete);
  EXPECT_EQ(board.read_owner_content().sharing, clipboard::Sharing::Allowed);
}

}  // namespace
}  // namespace ondix::input
