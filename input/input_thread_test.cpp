/*
 * Drives the input thread through its public calls and checks what reached a fake desktop and what
 * was logged. The fixture's dependencies stack GatedInjector over TrackingInjector over a fake
 * backend, whose shared log collects the events in order. Closing a gate holds the thread inside
 * one injector call, so a test knows what is queued when it posts more. Since dropping the handle
 * discards queued commands, a test that wants them injected first waits on a counter, then drops
 * the handle, waits for the injector's destruction and compares. Keys are posted as USB HID usages
 * and appear in the events as Linux key codes, such as 0x04 as 30 and 0x3B as 60.
 */
#include "input/input_thread.h"

#include "capture/fake_screen_capture.h"
#include "core/base/log.h"
#include "input/fake_injector_backend.h"
#include "input/gated_injector_backend.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <future>

namespace ondix::input {
namespace {

using namespace std::chrono_literals;

// Records the input thread's log lines.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    // Puts the level name at the start of each line; count() depends on this to tell levels apart.
    // spdlog spells the warn level "warning", which is why the tests ask for that word.
    sink_->set_pattern("%l %v");
    // The logger outlives the fixture, so the sink is shared with it here and has to be taken out
    // again in the destructor, or sinks would pile up from test to test.
    logger().sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  // Counts lines that begin with the level and contain the text anywhere after or within it, so a
  // test can match a fragment of a long line. Lines pushed out of the 4096-line ring are no longer
  // seen.
  int count(std::string_view level, std::string_view text) const {
    int n = 0;
    for (const auto& line : sink_->last_formatted())
      if (line.rfind(level, 0) == 0 && line.find(text) != std::string::npos) ++n;
    return n;
  }
  static spdlog::logger& logger() { return ondix::log::get("ondix_viewer::app::entrada"); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

using Gate = InjectorGate;

// A count that another thread can wait for.
class Count {
 public:
  // The lock is released before the notification, so a woken waiter need not block on the mutex
  // again.
  void add() {
    {
      std::lock_guard l(m_);
      ++n_;
    }
    cv_.notify_all();
  }
  int value() {
    std::lock_guard l(m_);
    return n_;
  }
  // Returns true as soon as the count is at least n, even if it got there before the call; false
  // means the bound ran out. Being a lower limit, it does not show that no further calls follow.
  bool wait_for(int n, std::chrono::milliseconds bound = 5000ms) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, bound, [&] { return n_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Wraps the real bookkeeping injector so that key presses of usage 0x3B (F2) wait at the gate
// and release_all can be made to wait too; counts the calls that returned. The end drops what
// is still queued, so a test that wants its commands injected waits for them before it ends.
class GatedInjector final : public InputInjector {
 public:
  GatedInjector(std::unique_ptr<InputInjector> inner, std::shared_ptr<Gate> key_gate,
                std::shared_ptr<Gate> release_gate, std::shared_ptr<Count> calls)
      : inner_(std::move(inner)),
        key_gate_(std::move(key_gate)),
        release_gate_(std::move(release_gate)),
        calls_(std::move(calls)) {}
  InputResult move(float x, float y, DisplayId d) override {
    return counted(inner_->move(x, y, d));
  }
  InputResult button(MouseButtonKind b, bool down) override {
    return counted(inner_->button(b, down));
  }
  InputResult wheel(std::int32_t dx, std::int32_t dy) override {
    return counted(inner_->wheel(dx, dy));
  }
  InputResult key(std::uint16_t code, bool down) override {
    // Waits before the inner call, so while the gate is closed F2 is neither recorded as held nor
    // sent to the backend. Other usages pass even then, unless they are queued behind F2.
    if (code == 0x3B) key_gate_->pass();
    return counted(inner_->key(code, down));
  }
  InputResult release_all() override {
    // Runs for Suspend as well as for the release at the end, so a closed gate stalls either one.
    release_gate_->pass();
    return counted(inner_->release_all());
  }

 private:
  // The inner call is evaluated as the argument, so the count rises after it has returned, and
  // failed calls count too. One command can add more than one: a Button adds two, for the move to
  // its position and for the button itself.
  InputResult counted(InputResult r) {
    calls_->add();
    return r;
  }
  std::unique_ptr<InputInjector> inner_;
  // Both gates start open; a test that closes one has to open it again for the thread to finish.
  std::shared_ptr<Gate> key_gate_, release_gate_;
  std::shared_ptr<Count> calls_;
};

class InputThread : public ::testing::Test {
 protected:
  // By default display 1 is the primary one and display 0 is not, so a test can tell from the
  // coordinates whether the primary display was looked up or a selected one used.
  InputThreadDeps deps(std::vector<capture::Display> displays = {
                           {DisplayId{0}, 1920, 1080, 1, false},
                           {DisplayId{1}, 1000, 1000, 1, true}}) {
    InputThreadDeps d;
    d.make_injector = [this]() -> ondix::Result<std::unique_ptr<InputInjector>, InputError> {
      // The real bookkeeping of held keys and buttons runs here, so the releases seen in the
      // events are the ones it worked out itself. A failure to create it is passed on as the
      // factory's own error.
      auto inner = TrackingInjector::create(std::make_unique<FakeInjectorBackend>(backend_));
      if (!inner) return ondix::err(inner.error());
      return std::unique_ptr<InputInjector>(
          std::make_unique<GatedInjector>(std::move(*inner), key_gate_, release_gate_, calls_));
    };
    // What the default does with a real capture: make one, list, drop it.
    d.list_displays =
        [calls = list_calls_,
         displays]() -> ondix::Result<std::vector<capture::Display>, capture::CaptureError> {
      // Counts attempts, before the listing is done, so a waiter may wake while the lookup is
      // still running. The lambda holds its own copies of the counter and the display list, and so
      // does not reach into the fixture from the input thread.
      calls->add();
      capture::FakeScreenCapture capture;
      capture.displays = displays;
      return capture.list_displays();
    };
    return d;
  }
  void SetUp() override {
    backend_ = std::make_shared<FakeBackendLog>();
    // Sizes match the default display list. Display 1 lies to the right of display 0, so a
    // fraction of 0.5 across it becomes x = 1920 + 500.
    backend_->rects = {{DisplayId{0}, {0, 0, 1920, 1080}}, {DisplayId{1}, {1920, 0, 1000, 1000}}};
  }
  // The injector is destroyed after the final release, so the recorded events are complete once
  // this returns true. Tests with two threads pass 2, because both injectors report to the same
  // log.
  bool wait_destroyed(int n = 1) {
    return backend_->wait_for([n](FakeBackendLog& l) { return l.destroyed >= n; });
  }

  std::shared_ptr<FakeBackendLog> backend_;
  std::shared_ptr<Gate> key_gate_ = std::make_shared<Gate>();
  std::shared_ptr<Gate> release_gate_ = std::make_shared<Gate>();
  std::shared_ptr<Count> calls_ = std::make_shared<Count>();
  std::shared_ptr<Count> list_calls_ = std::make_shared<Count>();
  // Built with the fixture, before the test body, so it also catches what is logged while a thread
  // starts.
  LogCapture logs_;
};

TEST_F(InputThread, MergesQueuedMovesAndKeepsOrderWithOtherCommands) {
  auto handle = start_input_thread(DisplayId{0}, deps());
  ASSERT_TRUE(handle);
  key_gate_->close();
  send_input_command(*handle, cmd::Key{0x3B, true});
  // From here the thread is known to be inside the F2 press, so everything posted next stays
  // queued until the gate opens. Without this wait some moves could be injected one by one.
  ASSERT_TRUE(key_gate_->wait_until_blocked());
  // More moves than the queue holds: queued one after another they take one place.
  constexpr int kMoves = 2 * static_cast<int>(kInputQueueCapacity);
  // The last move is 1024 / 1024 = 1.0 across and 0.5 down, which on 1920 x 1080 gives 1919, 540:
  // the far edge maps to the last pixel.
  for (int i = 1; i <= kMoves; ++i)
    send_input_command(*handle, cmd::Move{static_cast<float>(i) / kMoves, 0.5f});
  send_input_command(*handle, cmd::Key{0x04, true});
  // The key between them keeps this move from merging with the earlier run, hence two moves in the
  // events and in the summary.
  send_input_command(*handle, cmd::Move{0.0f, 0.0f});
  key_gate_->open();
  // F2, the merged move, key 0x04 and the last move make four injector calls.
  ASSERT_TRUE(calls_->wait_for(4));
  { auto h = std::move(*handle); }  // dropping the handle ends the thread
  ASSERT_TRUE(wait_destroyed());
  const std::vector<InjectorEvent> expected = {
      KeyEvent{60, true},  MoveEvent{1919, 540}, KeyEvent{30, true}, MoveEvent{0, 0},
      KeyEvent{30, false}, KeyEvent{60, false}};  // release_all at the end: ascending usage
  EXPECT_EQ(backend_->events(), expected);
  EXPECT_EQ(logs_.count("info",
                        "entrada encerrada; teclas e botões soltos teclas=2 movimentos=2 "
                        "botoes=0 rodas=0 erros=0 descartados_fila_cheia=0 "
                        "descartados_no_fim=0"),
            1);
  EXPECT_EQ(logs_.count("warning", "fila de entrada cheia"), 0);
}

// The injector is busy (a slow compositor) while the controller's input piles up and the
// session ends: what is queued never reaches the desktop, and what was held is let go.
TEST_F(InputThread, TheEndDropsQueuedInputAndReleasesWhatIsHeld) {
  auto handle = start_input_thread(DisplayId{0}, deps());
  ASSERT_TRUE(handle);
  send_input_command(*handle, cmd::Key{0xE1, true});  // left Shift
  send_input_command(*handle, cmd::Button{MouseButtonKind::Left, true, 0, 0});
  // Shift and the left button were posted earlier and are handled in order, so both are already
  // held once F2 is reported as blocked.
  key_gate_->close();
  send_input_command(*handle, cmd::Key{0x3B, true});  // F2, held inside the injector
  ASSERT_TRUE(key_gate_->wait_until_blocked());
  // 200 key commands, a wheel step, a button and a move make the 203 that the summary reports as
  // dropped at the end.
  for (int i = 0; i < 200; ++i) send_input_command(*handle, cmd::Key{0x04, i % 2 == 0});
  send_input_command(*handle, cmd::Wheel{0, 120});
  send_input_command(*handle, cmd::Button{MouseButtonKind::Right, true, 0.5f, 0.5f});
  send_input_command(*handle, cmd::Move{1, 1});
  { auto h = std::move(*handle); }  // the session ends
  // Opened only after the handle is gone: End must be posted while the thread is still blocked, or
  // part of the queue could be injected first.
  key_gate_->open();
  ASSERT_TRUE(wait_destroyed());
  const std::vector<InjectorEvent> expected = {KeyEvent{42, true},
                                               MoveEvent{0, 0},
                                               ButtonEvent{MouseButtonKind::Left, true},
                                               KeyEvent{60, true},
                                               KeyEvent{60, false},
                                               KeyEvent{42, false},
                                               ButtonEvent{MouseButtonKind::Left, false}};
  EXPECT_EQ(backend_->events(), expected);
  EXPECT_EQ(logs_.count("info",
                        "teclas=2 movimentos=0 botoes=1 rodas=0 erros=0 "
                        "descartados_fila_cheia=0 descartados_no_fim=203"),
            1);
}

// A controller that outruns the injector fills the queue: the rest of its input is dropped with
// one log line (and one with the count when input is taken again), a release among what was dropped
// is made good once the queued input is typed, the session's own commands still pass, and input is
// taken again once there is room.
TEST_F(InputThread, AFullQueueDropsTheControllersInputWithOneLogLine) {
  auto handle = start_input_thread(DisplayId{0}, deps());
  ASSERT_TRUE(handle);
  // Copied now because the handle is moved away before the last log check needs the id.
  const auto id = handle->id();
  key_gate_->close();
  send_input_command(*handle, cmd::Key{0x3B, true});  // F2, held inside the injector
  ASSERT_TRUE(key_gate_->wait_until_blocked());
  send_input_command(*handle, cmd::Key{0x05, true});  // B: queued
  // One key and 511 wheel steps fill all 512 places; unlike moves, wheel steps each take their
  // own.
  for (std::size_t i = 1; i < kInputQueueCapacity; ++i)
    send_input_command(*handle, cmd::Wheel{0, 120});
  send_input_command(*handle, cmd::Key{0x05, false});  // dropped: B would stay held
  // With the release of B just before, 1 + 99 = 100 commands are dropped.
  for (int i = 0; i < 99; ++i) send_input_command(*handle, cmd::Key{0x06, i % 2 == 0});
  send_input_command(*handle, cmd::SelectDisplay{DisplayId{1}});
  // Checked while the thread is still blocked, so the warning has to come when input is refused,
  // not when the queue drains.
  EXPECT_EQ(
      logs_.count("warning", "fila de entrada cheia; comandos do controlador descartados id=" +
                                 std::to_string(handle->id()) + " capacidade=512"),
      1);
  key_gate_->open();
  // The release of B comes after all 512 queued commands, so seeing it means there is room again.
  // Posting the next input earlier could find the queue still full and add to the dropped count.
  ASSERT_TRUE(backend_->wait_for([](FakeBackendLog& l) {
    for (const auto& b : l.batches)
      for (const auto& e : b)
        if (e == InjectorEvent{KeyEvent{48, false}}) return true;
    return false;
  }));
  send_input_command(*handle, cmd::Move{0.5f, 0.5f});
  send_input_command(*handle, cmd::Key{0x07, true});  // D
  ASSERT_TRUE(backend_->wait_for([](FakeBackendLog& l) {
    return !l.batches.empty() && l.batches.back() == std::vector<InjectorEvent>{KeyEvent{32, true}};
  }));
  { auto h = std::move(*handle); }
  ASSERT_TRUE(wait_destroyed());

  std::vector<InjectorEvent> expected = {KeyEvent{60, true}, KeyEvent{48, true}};
  for (std::size_t i = 1; i < kInputQueueCapacity; ++i) expected.push_back(WheelEvent{false, 120});
  // Everything held is let go where the drops began (ascending usage: B, then F2).
  expected.push_back(KeyEvent{48, false});
  expected.push_back(KeyEvent{60, false});
  expected.push_back(MoveEvent{1920 + 500, 500});  // on the display selected meanwhile
  expected.push_back(KeyEvent{32, true});
  expected.push_back(KeyEvent{32, false});
  EXPECT_EQ(backend_->events(), expected);
  EXPECT_EQ(logs_.count("warning", "fila de entrada cheia"), 1) << "one line for the whole flood";
  // The episode's count, once input is taken again.
  EXPECT_EQ(logs_.count("warning", "fila de entrada voltou a aceitar comandos id=" +
                                       std::to_string(id) + " descartados=100"),
            1);
  EXPECT_EQ(logs_.count("info", "descartados_fila_cheia=100 descartados_no_fim=0"), 1);
}

TEST_F(InputThread, ResolvesThePrimaryDisplayOnceAndFollowsSelection) {
  auto handle = start_input_thread(std::nullopt, deps());
  ASSERT_TRUE(handle);
  // 65535 / 65535 = 1.0, so the pointer lands on the right edge of display 1, at 1920 + 999.
  send_pointer_position(*handle, 65535, 0);
  send_input_command(*handle, cmd::Button{MouseButtonKind::Left, true, 0.5f, 0.5f});
  send_input_command(*handle, cmd::SelectDisplay{DisplayId{0}});
  send_input_command(*handle, cmd::Button{MouseButtonKind::Left, false, 0.0f, 0.0f});
  send_input_command(*handle, cmd::Wheel{0, 120});
  // Move, press with its move, release with its move, and wheel: 1 + 2 + 2 + 1 = 6 calls.
  // Selecting a display calls nothing on the injector.
  ASSERT_TRUE(calls_->wait_for(6));
  { auto h = std::move(*handle); }
  ASSERT_TRUE(wait_destroyed());
  const std::vector<InjectorEvent> expected = {MoveEvent{1920 + 999, 0},
                                               MoveEvent{1920 + 500, 500},
                                               ButtonEvent{MouseButtonKind::Left, true},
                                               MoveEvent{0, 0},
                                               ButtonEvent{MouseButtonKind::Left, false},
                                               WheelEvent{false, 120}};
  EXPECT_EQ(backend_->events(), expected);
  EXPECT_EQ(list_calls_->value(), 1) << "the primary display is remembered";
}

TEST_F(InputThread, MissingPrimaryDisplayIsCountedAndRetried) {
  // The only display is not marked primary, so each lookup succeeds as a call but yields nothing
  // to use. The commands fail before reaching the injector, which is why the test waits on the
  // listing counter instead of calls_.
  auto handle = start_input_thread(std::nullopt, deps({{DisplayId{0}, 1920, 1080, 1, false}}));
  ASSERT_TRUE(handle);
  send_input_command(*handle, cmd::Button{MouseButtonKind::Left, true, 0.5f, 0.5f});
  send_input_command(*handle, cmd::Move{0.5f, 0.5f});
  // Nothing was stored, so the next command tries again.
  ASSERT_TRUE(list_calls_->wait_for(2));
  { auto h = std::move(*handle); }
  ASSERT_TRUE(wait_destroyed());
  EXPECT_TRUE(backend_->events().empty());
  EXPECT_EQ(list_calls_->value(), 2);
  EXPECT_EQ(logs_.count("warning",
                        "falha ao injetar entrada erro=erro do sistema: monitor principal "
                        "não encontrado erros=1"),
            1);
  EXPECT_EQ(logs_.count("info", "erros=2"), 1);
}

TEST_F(InputThread, LogsTheFirstAndEveryHundredthFailure) {
  backend_->send_error = InputError::os("XTestFakeInput: BadValue (0x00000002)");
  auto handle = start_input_thread(DisplayId{0}, deps());
  ASSERT_TRUE(handle);
  // Takes the first place in the error count, so the 199 failing wheel steps are errors 2 to 200
  // and only 100 and 200 produce warnings.
  send_input_command(*handle, cmd::Key{0x74, true});  // unmapped: error 1, DEBUG only
  for (int i = 0; i < 199; ++i) send_input_command(*handle, cmd::Wheel{0, 120});
  ASSERT_TRUE(calls_->wait_for(200));
  { auto h = std::move(*handle); }
  ASSERT_TRUE(wait_destroyed());
  EXPECT_EQ(logs_.count("debug", "tecla sem mapeamento ignorada"), 1);
  EXPECT_EQ(logs_.count("warning", "falha ao injetar entrada"), 2);
  EXPECT_EQ(logs_.count("warning", "erros=100"), 1);
  EXPECT_EQ(logs_.count("warning", "erros=200"), 1);
  // Failed wheel steps are still counted under rodas.
  EXPECT_EQ(logs_.count("info", "rodas=199 erros=200"), 1);
}

TEST_F(InputThread, SuspendReleasesHeldInputAndInjectionGoesOn) {
  auto handle = start_input_thread(DisplayId{0}, deps());
  ASSERT_TRUE(handle);
  send_input_command(*handle, cmd::Key{0xE1, true});
  send_input_command(*handle, cmd::Button{MouseButtonKind::Left, true, 0, 0});
  send_input_command(*handle, cmd::Suspend{});
  send_input_command(*handle, cmd::Key{0x04, true});
  // Key, move and button, the release for Suspend, and the second key: five calls. Shift and the
  // left button are released once, by Suspend; the end lets go of only the later key.
  ASSERT_TRUE(calls_->wait_for(5));
  { auto h = std::move(*handle); }
  ASSERT_TRUE(wait_destroyed());
  const std::vector<InjectorEvent> expected = {KeyEvent{42, true},
                                               MoveEvent{0, 0},
                                               ButtonEvent{MouseButtonKind::Left, true},
                                               KeyEvent{42, false},
                                               ButtonEvent{MouseButtonKind::Left, false},
                                               KeyEvent{30, true},
                                               KeyEvent{30, false}};
  EXPECT_EQ(backend_->events(), expected);
}

TEST_F(InputThread, PostingToAFinishedThreadIsOnlyLogged) {
  auto handle = start_input_thread(DisplayId{0}, deps());
  ASSERT_TRUE(handle);
  send_input_command(*handle, cmd::End{});
  ASSERT_TRUE(wait_destroyed());
  // The thread closes its queue right after destroying the injector.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // A key posted between the injector's destruction and the closing of the queue may leave no log
  // line, so posting is repeated until one appears or 5 s pass.
  while (logs_.count("debug", "thread de entrada já encerrada") == 0 &&
         std::chrono::steady_clock::now() < deadline)
    send_input_command(*handle, cmd::Key{0x04, true});
  EXPECT_GE(logs_.count("debug", "thread de entrada já encerrada"), 1);
  EXPECT_TRUE(backend_->events().empty());
}

TEST_F(InputThread, StopWithoutThreadsReturnsAtOnceSilently) {
  // The registry spans the whole process, so a thread still registered from an earlier test would
  // be counted here.
  stop_input_thread();
  EXPECT_EQ(logs_.count("info", "entrada solta ao sair"), 0);
}

TEST_F(InputThread, StopReleasesEveryThreadBeforeReturning) {
  auto a = start_input_thread(DisplayId{0}, deps());
  auto b = start_input_thread(DisplayId{0}, deps());
  ASSERT_TRUE(a && b);
  // Holds because no other thread is started between the two calls.
  EXPECT_EQ(b->id(), a->id() + 1);
  send_input_command(*a, cmd::Key{0x04, true});
  send_input_command(*b, cmd::Key{0x05, true});
  ASSERT_TRUE(calls_->wait_for(2));
  stop_input_thread();
  // Both confirmed: their releases were sent before the call returned.
  auto events = backend_->events();
  // Looked up one by one because the two threads run independently and their events may interleave
  // in either order.
  EXPECT_NE(std::find(events.begin(), events.end(), InjectorEvent{KeyEvent{30, false}}),
            events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), InjectorEvent{KeyEvent{48, false}}),
            events.end());
  EXPECT_EQ(logs_.count("warning", "não confirmou"), 0);
  EXPECT_EQ(logs_.count("info", "entrada solta ao sair threads=2"), 1);
  ASSERT_TRUE(wait_destroyed(2));
}

TEST_F(InputThread, StopGivesAllThreadsOneCommonDeadline) {
  // Both threads will block in their final release, so neither can confirm before the deadline.
  release_gate_->close();
  auto a = start_input_thread(DisplayId{0}, deps());
  auto b = start_input_thread(DisplayId{0}, deps());
  ASSERT_TRUE(a && b);
  const auto before = std::chrono::steady_clock::now();
  stop_input_thread();
  const auto took = std::chrono::steady_clock::now() - before;
  // One shared deadline of 1 s falls between these bounds, while waiting 1 s for each thread in
  // turn would take about 2 s.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 1900ms) << "one deadline for both, not one each";
  EXPECT_EQ(logs_.count("warning", "thread de entrada não confirmou o release_all ao sair"), 2);
  // Counts the threads that were told to end, including those that did not confirm.
  EXPECT_EQ(logs_.count("info", "entrada solta ao sair threads=2"), 1);
  // Needed before waiting for destruction: until it opens, both threads stay inside release_all.
  release_gate_->open();
  a = ondix::err(InputError::os("x"));  // drop both handles while the threads finish
  b = ondix::err(InputError::os("x"));
  ASSERT_TRUE(wait_destroyed(2));
}

TEST_F(InputThread, StartFailsWithTheInjectorsError) {
  InputThreadDeps d = deps();
  d.make_injector = []() -> ondix::Result<std::unique_ptr<InputInjector>, InputError> {
    return ondix::err(InputError::permission_denied());
  };
  auto handle = start_input_thread(std::nullopt, d);
  ASSERT_FALSE(handle);
  // The factory's error comes back unchanged to the caller of start_input_thread, and there is no
  // handle to drop.
  EXPECT_EQ(handle.error().message(), "permissão de acessibilidade negada");
}

}  // namespace
}  // namespace ondix::input
