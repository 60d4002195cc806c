// The controller's input as the channels' reader hands it over (`ControllerInput` as the peer
// connection's input tap) to a real input thread whose injector is held inside the press of F2,
// as a slow compositor holds it, while a flood comes: what the bound cannot hold is dropped,
// what the dropped input would have let go of is let go, and the end overtakes what is queued.
#include "app/host/controller_input.h"

#include "input/gated_injector_backend.h"

#include <gtest/gtest.h>

#include <functional>

namespace ondix::app::host {
namespace {

using namespace std::chrono_literals;
using input::ButtonEvent;
using input::InjectorEvent;
using input::KeyEvent;
using input::MoveEvent;
using input::WheelEvent;

constexpr std::uint16_t kF2 = 0x3B, kA = 0x04, kB = 0x05;  // evdev 60, 30, 48
constexpr int kCapacity = static_cast<int>(input::kInputQueueCapacity);

protocol::ControlMessage key(std::uint16_t code, bool down) { return protocol::Key{code, down}; }

struct Case {
  const char* name;
  // Fed while the thread is held inside the press of F2; then the thread goes on.
  std::function<void(ControllerInput&)> feed;
  std::vector<InjectorEvent> expected;
  // What the end lets go of after that.
  std::vector<InjectorEvent> at_end = {};
};

std::vector<InjectorEvent> repeat(const std::vector<InjectorEvent>& part, int n) {
  std::vector<InjectorEvent> out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), part.begin(), part.end());
  return out;
}
std::vector<InjectorEvent> operator+(std::vector<InjectorEvent> a,
                                     const std::vector<InjectorEvent>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ControllerInput, BoundsAFloodWhereItIsReadAndKeepsItsReleases) {
  const std::vector<Case> cases = {
      {"pairs of presses and releases: what fits is typed, F2 is let go where the drops began",
       [](ControllerInput& in) {
         for (int i = 0; i < 4 * kCapacity; ++i) in.control(key(kA, i % 2 == 0));
       },
       std::vector<InjectorEvent>{KeyEvent{60, true}} +
           repeat({KeyEvent{30, true}, KeyEvent{30, false}}, kCapacity / 2) +
           std::vector<InjectorEvent>{KeyEvent{60, false}}},
      {"a dropped release still lets go: A held from the queue, its release dropped",
       [](ControllerInput& in) {
         in.control(key(kA, true));
         for (int i = 1; i < kCapacity; ++i) in.control(protocol::MouseWheel{0, 120});
         in.control(key(kA, false));  // dropped
         in.control(key(kB, true));   // dropped: B is never pressed
       },
       std::vector<InjectorEvent>{KeyEvent{60, true}, KeyEvent{30, true}} +
           repeat({WheelEvent{false, 120}}, kCapacity - 1) +
           std::vector<InjectorEvent>{KeyEvent{30, false}, KeyEvent{60, false}}},
      {"a dropped button release still lets the button go",
       [](ControllerInput& in) {
         in.control(protocol::MouseButton{protocol::MouseButtonKind::Left, true, 0, 0});
         for (int i = 1; i < kCapacity; ++i) in.control(key(kA, i % 2 == 1));
         in.control(protocol::MouseButton{protocol::MouseButtonKind::Left, false, 0, 0});
       },
       std::vector<InjectorEvent>{KeyEvent{60, true}, MoveEvent{0, 0},
                                  ButtonEvent{input::MouseButtonKind::Left, true}} +
           repeat({KeyEvent{30, true}, KeyEvent{30, false}}, (kCapacity - 1) / 2) +
           std::vector<InjectorEvent>{KeyEvent{30, true}, KeyEvent{30, false}, KeyEvent{60, false},
                                      ButtonEvent{input::MouseButtonKind::Left, false}}},
      {"pointer moves in a row take one place: the last one is the one injected",
       [](ControllerInput& in) {
         for (int i = 0; i < 20 * kCapacity; ++i) in.pointer(static_cast<std::uint16_t>(i), 9);
         in.pointer(0, 0);
         in.control(key(kA, true));
         in.control(key(kA, false));
       },
       {KeyEvent{60, true}, MoveEvent{0, 0}, KeyEvent{30, true}, KeyEvent{30, false}},
       {KeyEvent{60, false}}},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<input::GatedInjectorLog>();
    input::InputThreadDeps deps;
    deps.make_injector =
        [log]() -> ondix::Result<std::unique_ptr<input::InputInjector>, input::InputError> {
      auto inner = input::TrackingInjector::create(
          std::make_unique<input::GatedInjectorBackend>(log, input::OutputRect{0, 0, 640, 480}));
      if (!inner) return ondix::err(inner.error());
      return std::unique_ptr<input::InputInjector>(std::move(*inner));
    };
    deps.list_displays =
        []() -> ondix::Result<std::vector<capture::Display>, capture::CaptureError> {
      return std::vector<capture::Display>{{capture::DisplayId{0}, 640, 480, 1, true}};
    };
    auto handle = input::start_input_thread(std::nullopt, std::move(deps));
    ASSERT_TRUE(handle) << c.name;
    ControllerInput in;
    in.start(std::move(*handle));
    log->gate.close();
    in.control(key(kF2, true));
    ASSERT_TRUE(log->gate.wait_until_blocked(5000ms)) << c.name;
    c.feed(in);
    log->gate.open();
    ASSERT_TRUE(log->wait_events(c.expected.size(), 5000ms)) << c.name;
    in.end();
    ASSERT_TRUE(log->wait_destroyed(5000ms)) << c.name;
    EXPECT_EQ(log->plain(), c.expected + c.at_end) << c.name;
  }
}

// The end comes while the queue is full and the thread is held: nothing queued reaches the
// desktop, F2 is let go, input that comes later is dropped where it is read, and no thread starts
// again for the session.
TEST(ControllerInput, TheEndOvertakesAFullQueue) {
  auto log = std::make_shared<input::GatedInjectorLog>();
  auto make_deps = [log] {
    input::InputThreadDeps deps;
    deps.make_injector =
        [log]() -> ondix::Result<std::unique_ptr<input::InputInjector>, input::InputError> {
      auto inner = input::TrackingInjector::create(
          std::make_unique<input::GatedInjectorBackend>(log, input::OutputRect{0, 0, 640, 480}));
      if (!inner) return ondix::err(inner.error());
      return std::unique_ptr<input::InputInjector>(std::move(*inner));
    };
    deps.list_displays =
        []() -> ondix::Result<std::vector<capture::Display>, capture::CaptureError> {
      return std::vector<capture::Display>{{capture::DisplayId{0}, 640, 480, 1, true}};
    };
    return deps;
  };
  auto handle = input::start_input_thread(std::nullopt, make_deps());
  ASSERT_TRUE(handle);
  ControllerInput in;
  in.start(std::move(*handle));
  log->gate.close();
  in.control(key(kF2, true));
  ASSERT_TRUE(log->gate.wait_until_blocked(5000ms));
  for (int i = 0; i < 2 * kCapacity; ++i) in.control(key(kA, i % 2 == 0));
  in.end();
  EXPECT_FALSE(in.running());
  for (int i = 0; i < 10; ++i) in.control(key(kB, i % 2 == 0));
  log->gate.open();
  ASSERT_TRUE(log->wait_destroyed(5000ms));
  auto later = input::start_input_thread(std::nullopt, make_deps());
  ASSERT_TRUE(later);
  in.start(std::move(*later));
  EXPECT_FALSE(in.running());
  in.control(key(kB, true));
  const std::vector<InjectorEvent> expected = {KeyEvent{60, true}, KeyEvent{60, false}};
  EXPECT_EQ(log->plain(), expected);
}

}  // namespace
}  // namespace ondix::app::host
