/*
 * Calls the window, session, indicator and exit handlers directly, over a shell that never starts
 * a browser. Each harness builds that shell on a fake launcher, with a small runtime and a
 * keyboard hook kept in memory. A test registers whatever further state the handlers look up,
 * calls a handler, and then checks the controller record, the close control or the launcher's
 * record of launches. Where a handler starts a task, the test waits for its effect through a
 * future or through the launch record.
 */
#include "app/desktop/janelas.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>

#include "app/comandos/registro.h"
#include "app/desktop/bandeja.h"
#include "app/gravacao/gravador.h"
#include "input/fake_keyboard_hook.h"
#include "shell/testing/fake_window_launcher.h"

namespace ondix::app {
namespace {

using namespace std::chrono_literals;
using shell::WindowEvent;
using Kind = WindowEvent::Kind;

constexpr const char* kJanelasSid = "0b7e7c2a-54c1-4f37-9f0e-2b1a3c4d5e6f";

// The application handle over a shell that is not running (windows are records only) and a
// runtime for the tasks started here.
struct JanelasHarness {
  // Shared with the launcher, which the shell owns outright, so that a test can still read the
  // launches and take the exit callback.
  std::shared_ptr<shell::testing::FakeWindowLauncher::State> launches =
      std::make_shared<shell::testing::FakeWindowLauncher::State>();
  // The runtime, the shell and the registry are declared before the handle because its initializer
  // takes all three; members are built in this order and destroyed in reverse.
  rt::Runtime runtime{1, 1};
  shell::Shell sh{shell::Shell::Config{},
                  std::make_unique<shell::testing::FakeWindowLauncher>(launches)};
  CommandRegistry commands;
  AppHandle app{sh, runtime, commands};

  JanelasHarness() {
    sh.start_bridge();
    // The state store hands back this same object by type, so controller() and the handlers work
    // on one record.
    auto cs = std::make_shared<ControllerState>();
    // A keyboard hook in memory stands for the desktop's.
    cs->shortcuts.open = []() -> ondix::Result<std::shared_ptr<input::KeyboardHook>, std::string> {
      return std::shared_ptr<input::KeyboardHook>(std::make_shared<input::FakeKeyboardHook>());
    };
    app.state().manage(cs);
  }
  // Tasks started on the runtime use the shell: end them before the shell goes.
  ~JanelasHarness() {
    // The hook goes first, while the shell and the runtime still exist.
    clear_shortcut_hook(controller());
    runtime.stop();
    runtime.join();
  }
  // Dereferenced without a check: the constructor has registered the state in every harness.
  ControllerState& controller() { return *app.state().try_get<ControllerState>(); }
  // The hook is installed only while the main window exists.
  void open_main() {
    // The result of open_window converts to true on failure, so ASSERT_FALSE means that the window
    // opened. A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_FALSE(sh.open_window({"main", "index.html", "Ondix Viewer", 880, 640, 720, 480, {}}));
  }
  bool hook_installed() {
    std::lock_guard lock(controller().mutex);
    return controller().shortcuts.hook.has_value();
  }
  void session(const char* tipo, const char* papel, const std::string& id) {
    track_controller_session(app, controller(), "ox:sessao",
                             {{"tipo", tipo}, {"papel", papel}, {"sessionId", id}});
  }
};

TEST(ControllerSession, FollowsTheSessionEventsOfTheControllingSide) {
  JanelasHarness h;
  h.open_main();
  auto& cs = h.controller();
  // With the focus set first, the start of the session is the last condition missing, so the hook
  // appears on that event.
  set_main_window_focus(h.app, true);
  h.session("iniciada", "controlled", kJanelasSid);
  EXPECT_FALSE(cs.active);
  h.session("iniciada", "controller", kJanelasSid);
  EXPECT_TRUE(cs.active);
  EXPECT_TRUE(h.hook_installed());
  h.session("encerrada", "controller", "11111111-2222-3333-4444-555555555555");
  EXPECT_TRUE(cs.active) << "another session's end changes nothing";
  // From here on, each payload spoils one thing while the session is live: the event name, the
  // form of the id, the type of "tipo", and the payload being an object at all. The record must
  // survive all four.
  track_controller_session(h.app, h.controller(), "ox:chamada",
                           {{"tipo", "encerrada"}, {"sessionId", kJanelasSid}});
  track_controller_session(h.app, h.controller(), "ox:sessao",
                           {{"tipo", "encerrada"}, {"sessionId", "não-é-uuid"}});
  track_controller_session(h.app, h.controller(), "ox:sessao",
                           {{"tipo", 3}, {"sessionId", kJanelasSid}});
  track_controller_session(h.app, h.controller(), "ox:sessao", nlohmann::json::array());
  EXPECT_TRUE(cs.active);
  h.session("encerrada", "controlled", kJanelasSid);  // the role is not looked at
  EXPECT_FALSE(cs.active);
  EXPECT_FALSE(h.hook_installed());
}

TEST(ControllerSession, TheHookFollowsFocusAndSession) {
  JanelasHarness h;
  h.open_main();
  auto& cs = h.controller();
  // The reverse order of the test above: the session comes first and the focus events then switch
  // the hook.
  h.session("iniciada", "controller", kJanelasSid);
  EXPECT_FALSE(h.hook_installed()) << "no hook until the main window has the focus";
  shell::CloseControl cc;
  on_window_event(h.app, "main", {Kind::focused}, cc);
  EXPECT_TRUE(h.hook_installed());
  on_window_event(h.app, "main", {Kind::unfocused}, cc);
  EXPECT_FALSE(h.hook_installed());
  // Focus again, so that clear_shortcut_hook has an installed hook to remove and an active record
  // to end.
  on_window_event(h.app, "main", {Kind::focused}, cc);
  clear_shortcut_hook(cs);
  EXPECT_FALSE(h.hook_installed());
  EXPECT_FALSE(active_controller_session(cs).first);
}

TEST(MainWindow, CloseHidesWithATrayAndIsLeftAloneWithout) {
  JanelasHarness h;
  ASSERT_FALSE(h.sh.open_window({"main", "index.html", "Ondix Viewer", 880, 640, 720, 480, {}}));
  shell::CloseControl without;
  // No TrayState is registered yet, so this covers the handler finding none.
  on_window_event(h.app, "main", {Kind::close_requested}, without);
  EXPECT_FALSE(without.prevented);

  // A tray item that no tray host shows does not keep the program.
  auto tray = std::make_shared<TrayState>(h.app);
  h.app.state().manage(tray);
  shell::CloseControl unshown;
  on_window_event(h.app, "main", {Kind::close_requested}, unshown);
  EXPECT_FALSE(unshown.prevented);

  // From here the close is refused and turned into hiding: the window is no longer visible, but
  // its record stays, so it can be shown again.
  tray->shown = true;
  shell::CloseControl with;
  on_window_event(h.app, "main", {Kind::close_requested}, with);
  EXPECT_TRUE(with.prevented);
  EXPECT_FALSE(h.sh.is_visible("main"));
  EXPECT_TRUE(h.sh.has_window("main"));
}

TEST(MainWindow, CloseDuringAControllerSessionEndsItFirst) {
  JanelasHarness h;
  ASSERT_FALSE(h.sh.open_window({"main", "index.html", "Ondix Viewer", 880, 640, 720, 480, {}}));
  auto tray = std::make_shared<TrayState>(h.app);
  tray->shown = true;
  h.app.state().manage(tray);
  std::promise<std::string> ended;
  auto ending = std::make_shared<SessionEnding>();
  ending->end_session_locally =
      [&ended](std::string id) -> boost::asio::awaitable<std::optional<std::string>> {
    ended.set_value(id);
    co_return std::nullopt;
  };
  h.app.state().manage(ending);
  h.session("iniciada", "controller", kJanelasSid);
  shell::CloseControl cc;
  on_window_event(h.app, "main", {Kind::close_requested}, cc);
  EXPECT_TRUE(cc.prevented);
  // Taking the future this late loses nothing: the promise keeps the value even if the task has
  // already run.
  auto f = ended.get_future();
  // The limit turns a task that never runs into a failed test instead of a hang.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), kJanelasSid);
}

TEST(Indicator, GuardedCloseIsRefusedAndALostWindowReopens) {
  JanelasHarness h;
  auto state = std::make_shared<WindowEventState>();
  // Shortens the 300 ms default, so the second launch comes almost at once.
  state->reopen_delay = 1ms;
  h.app.state().manage(state);
  open_indicator_window(h.app, *state);
  ASSERT_TRUE(h.launches->wait_launch(1));

  shell::CloseControl off;
  on_window_event(h.app, "indicador", {Kind::close_requested}, off);
  EXPECT_FALSE(off.prevented) << "with the guard off the window closes normally";

  state->indicator_guard->store(true);
  shell::CloseControl on;
  on_window_event(h.app, "indicador", {Kind::close_requested}, on);
  EXPECT_TRUE(on.prevented);
  // The browser window is lost before its page ever connected.
  shell::WindowLauncher::ExitCallback lost;
  {
    std::lock_guard lock(h.launches->mutex);
    lost = h.launches->on_exit;
  }
  lost(1001, 1 << 8);
  // Nothing else runs the shell's loop here. restart clears a stopped state, in which poll would
  // return at once; poll then runs what is ready without waiting for more.
  h.sh.loop().restart();
  h.sh.loop().poll();
  // With the guard still on, the loss of the window must lead to a second launch. It comes from a
  // delayed task, hence the wait below.
  on_window_event(h.app, "indicador", {Kind::destroyed}, on);
  auto again = h.launches->wait_launch(2);
  ASSERT_TRUE(again);
  EXPECT_NE(again->url.find("pagina=indicador.html&janela=indicador"), std::string::npos);
}

TEST(Exit, StepsRunWithNothingToDo) {
  JanelasHarness h;
  h.app.state().manage(std::make_shared<gravacao::RecorderState>(gravacao::RecorderEnvironment{},
                                                                 h.app.runtime.blocking_pool()));
  // Gives the exit steps an active record to end; the recorder has nothing running.
  h.session("iniciada", "controller", kJanelasSid);
  on_run_event(h.app, {shell::RunEvent::Kind::exit, 0});
  EXPECT_FALSE(h.controller().active);
  // Runs after the exit steps have already cleared the session, so it must cope with finding
  // nothing left to end.
  before_update_exit(h.app);
}

// Hexadecimal digits of either case pass. The refused forms are one without hyphens, one whose
// last group is a digit short, and one ending in "g".
TEST(Uuid, Form) {
  EXPECT_TRUE(is_uuid(kJanelasSid));
  EXPECT_TRUE(is_uuid("0B7E7C2A-54C1-4F37-9F0E-2B1A3C4D5E6F"));
  EXPECT_FALSE(is_uuid("0b7e7c2a54c14f379f0e2b1a3c4d5e6f"));
  EXPECT_FALSE(is_uuid("0b7e7c2a-54c1-4f37-9f0e-2b1a3c4d5e6"));
  EXPECT_FALSE(is_uuid("0b7e7c2a-54c1-4f37-9f0e-2b1a3c4d5e6g"));
}

}  // namespace
}  // namespace ondix::app
