#include "input/tracking_injector.h"

#include "input/fake_injector_backend.h"
#include "input/key_map.h"
#include "input/wheel_notches.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ondix::input {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

class Injector : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<FakeBackendLog>();
    log_->rects = {{DisplayId{0}, {0, 0, 1920, 1080}},
                   {DisplayId{1}, {-1920, 0, 1920, 1080}},
                   {DisplayId{2}, {3840, 100, 1, 1}}};
    auto inj = TrackingInjector::create(std::make_unique<FakeInjectorBackend>(log_),
                                        [this] { return now_; });
    ASSERT_TRUE(inj);
    injector_ = std::move(*inj);
  }
  std::vector<InjectorEvent> take() {
    auto e = log_->events();
    log_->batches.clear();
    return e;
  }

  TimePoint now_{};
  std::shared_ptr<FakeBackendLog> log_;
  std::unique_ptr<TrackingInjector> injector_;
};

TEST_F(Injector, MovePlacesThePointerInsideTheDisplay) {
  struct Case {
    float x, y;
    std::uint32_t display;
    MoveEvent expected;
  };
  const Case cases[] = {
      {1.0f, 1.0f, 0, {1919, 1079}},  {0.0f, 0.0f, 0, {0, 0}},    {NAN, 0.5f, 0, {0, 540}},
      {-3.0f, 7.0f, 0, {0, 1079}},    {0.5f, 0.0f, 1, {-960, 0}}, {0.0f, 0.0f, 1, {-1920, 0}},
      {0.99f, 0.99f, 2, {3840, 100}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(injector_->move(c.x, c.y, DisplayId{c.display}));
    EXPECT_EQ(take(), std::vector<InjectorEvent>{c.expected})
        << c.x << "," << c.y << " @" << c.display;
  }
}

TEST_F(Injector, DisplayRectanglesAreCachedForTwoSecondsAndRefreshedForUnknownIds) {
  EXPECT_EQ(log_->list_calls, 1);
  ASSERT_TRUE(injector_->move(0, 0, DisplayId{0}));
  now_ += 2s;  // 2.000000000 s still counts as fresh
  ASSERT_TRUE(injector_->move(0, 0, DisplayId{0}));
  EXPECT_EQ(log_->list_calls, 1);
  now_ += 1ns;
  ASSERT_TRUE(injector_->move(0, 0, DisplayId{0}));
  EXPECT_EQ(log_->list_calls, 2);

  auto missing = injector_->move(0, 0, DisplayId{257});
  ASSERT_FALSE(missing);
  EXPECT_EQ(log_->list_calls, 3) << "an unknown display refreshes at once";
  EXPECT_EQ(missing.error().message(), "monitor não encontrado: DisplayId(257)");
  log_->rects[DisplayId{257}] = {10, 20, 100, 100};
  ASSERT_TRUE(injector_->move(0, 0, DisplayId{257}));
  EXPECT_EQ(take().back(), (InjectorEvent{MoveEvent{10, 20}}));
}

TEST_F(Injector, ButtonsAreSentOncePerStateChange) {
  ASSERT_TRUE(injector_->button(MouseButtonKind::Left, true));
  ASSERT_TRUE(injector_->button(MouseButtonKind::Left, true));
  ASSERT_TRUE(injector_->button(MouseButtonKind::Right, false));
  ASSERT_TRUE(injector_->button(MouseButtonKind::Left, false));
  EXPECT_EQ(take(), (std::vector<InjectorEvent>{ButtonEvent{MouseButtonKind::Left, true},
                                                ButtonEvent{MouseButtonKind::Left, false}}));
}

TEST_F(Injector, WheelSendsVerticalThenHorizontalInOneBatch) {
  ASSERT_TRUE(injector_->wheel(0, 0));
  EXPECT_TRUE(log_->batches.empty());
  ASSERT_TRUE(injector_->wheel(120, -120));
  ASSERT_EQ(log_->batches.size(), 1u);
  EXPECT_EQ(log_->batches[0],
            (std::vector<InjectorEvent>{WheelEvent{false, -120}, WheelEvent{true, 120}}));
}

TEST_F(Injector, KeysAreTranslatedAndUnmappedUsagesRefused) {
  ASSERT_TRUE(injector_->key(0x04, true));  // A
  ASSERT_TRUE(injector_->key(0x04, true));  // repeat passes through
  ASSERT_TRUE(injector_->key(0x04, false));
  ASSERT_TRUE(injector_->key(0x04, false));  // not held: nothing
  EXPECT_EQ(take(), (std::vector<InjectorEvent>{KeyEvent{30, true}, KeyEvent{30, true},
                                                KeyEvent{30, false}}));
  auto bad = injector_->key(0x74, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "código HID sem mapeamento: 0x0074");
  EXPECT_EQ(InputError::unmapped_key(0x87).message(), "código HID sem mapeamento: 0x0087");
  EXPECT_TRUE(take().empty());
}

TEST_F(Injector, RefusesCombinationsThatLeaveTheSessionOrTheDesktop) {
  struct Case {
    std::uint16_t ctrl, alt, key;
    bool refused;
  };
  const Case cases[] = {
      {224, 226, 76, true},     // left Ctrl + left Alt + Delete
      {228, 230, 99, true},     // right Ctrl + right Alt + keypad Delete
      {224, 230, 0x2A, true},   // Backspace: ends the X session
      {228, 226, 0x3A, true},   // F1: switches the console
      {224, 226, 0x45, true},   // F12
      {224, 226, 0x68, false},  // F13 is harmless
      {224, 226, 0x04, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(injector_->key(c.ctrl, true));
    ASSERT_TRUE(injector_->key(c.alt, true));
    take();
    const auto blocked = injector_->blocked();
    ASSERT_TRUE(injector_->key(c.key, true));
    ASSERT_TRUE(injector_->key(c.key, false));
    EXPECT_EQ(take().empty(), c.refused) << c.key;
    EXPECT_EQ(injector_->blocked(), blocked + (c.refused ? 1 : 0)) << c.key;
    ASSERT_TRUE(injector_->release_all());
    take();
  }
  // Alone, or with only one of the modifiers, Delete types normally.
  ASSERT_TRUE(injector_->key(76, true));
  ASSERT_TRUE(injector_->key(224, true));
  ASSERT_TRUE(injector_->key(76, true));
  EXPECT_EQ(take().size(), 3u);
}

TEST_F(Injector, RefusesACombinationWhateverOrderItsKeysArePressedIn) {
  // What the desktop holds is replayed from what was sent; it must never hold Ctrl, Alt and a
  // refused key together, even when the refused key is held first and then repeats.
  const std::vector<std::uint16_t> orders[] = {
      {0x2A, 224, 226, 0x2A, 0x2A},  // Backspace, Ctrl, Alt, then key repeat
      {224, 0x2A, 230, 0x2A},        // Ctrl, Backspace, Alt
      {76, 230, 228, 76},            // Delete, right Alt, right Ctrl
      {0x3A, 226, 224},              // F1, Alt, Ctrl
  };
  const auto held_refused = [](const std::set<std::uint16_t>& held) {
    const auto has = [&](std::uint16_t k) { return held.count(k) != 0; };
    const bool ctrl = has(hid_usage_to_evdev(224).value()) || has(hid_usage_to_evdev(228).value());
    const bool alt = has(hid_usage_to_evdev(226).value()) || has(hid_usage_to_evdev(230).value());
    bool refused = false;
    for (std::uint16_t k : {0x2A, 76, 99, 0x3A})
      refused = refused || has(hid_usage_to_evdev(k).value());
    return ctrl && alt && refused;
  };
  for (const auto& order : orders) {
    take();
    const auto blocked = injector_->blocked();
    std::set<std::uint16_t> desktop;
    for (const std::uint16_t k : order) {
      ASSERT_TRUE(injector_->key(k, true));
      for (const auto& ev : take()) {
        const auto& key = std::get<KeyEvent>(ev);
        if (key.down)
          desktop.insert(key.evdev);
        else
          desktop.erase(key.evdev);
      }
      EXPECT_FALSE(held_refused(desktop)) << ::testing::PrintToString(order);
    }
    EXPECT_GT(injector_->blocked(), blocked) << ::testing::PrintToString(order);
    ASSERT_TRUE(injector_->release_all());
  }
  // Once the refused key is let go, the same modifier press goes through.
  take();
  ASSERT_TRUE(injector_->key(0x2A, true));
  ASSERT_TRUE(injector_->key(224, true));
  ASSERT_TRUE(injector_->key(226, true));
  ASSERT_TRUE(injector_->key(0x2A, false));
  ASSERT_TRUE(injector_->key(226, true));
  EXPECT_EQ(take().size(), 4u);
}

TEST_F(Injector, ReleaseAllSendsKeysAscendingThenButtonsInOneBatch) {
  ASSERT_TRUE(injector_->key(0xE1, true));
  ASSERT_TRUE(injector_->key(0x04, true));
  ASSERT_TRUE(injector_->button(MouseButtonKind::Middle, true));
  ASSERT_TRUE(injector_->button(MouseButtonKind::Left, true));
  take();
  ASSERT_TRUE(injector_->release_all());
  ASSERT_EQ(log_->batches.size(), 1u);
  EXPECT_EQ(log_->batches[0],
            (std::vector<InjectorEvent>{KeyEvent{30, false}, KeyEvent{42, false},
                                        ButtonEvent{MouseButtonKind::Left, false},
                                        ButtonEvent{MouseButtonKind::Middle, false}}));
  take();
  ASSERT_TRUE(injector_->release_all());
  EXPECT_TRUE(log_->batches.empty()) << "nothing held: the platform is not called";
}

TEST_F(Injector, FailedSendsStillUpdateTheRecordAndDestructionReleases) {
  log_->send_error = InputError::os("XTestFakeInput: BadValue (0x00000002)");
  auto r = injector_->key(0xE0, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "erro do sistema: XTestFakeInput: BadValue (0x00000002)");
  log_->send_error.reset();
  ASSERT_TRUE(injector_->button(MouseButtonKind::Right, true));
  take();
  injector_.reset();
  EXPECT_EQ(log_->events(), (std::vector<InjectorEvent>{
                                KeyEvent{29, false}, ButtonEvent{MouseButtonKind::Right, false}}));
}

TEST(KeyMap, FollowsTheKernelTable) {
  struct Case {
    std::uint16_t usage;
    std::optional<std::uint16_t> evdev;
  };
  const Case cases[] = {
      {0x04, 30},   {0x1D, 44},  {0x1E, 2},   {0x27, 11},  {0x28, 28},  {0x31, 43},  {0x32, 43},
      {0x38, 53},   {0x39, 58},  {0x3A, 59},  {0x43, 68},  {0x44, 87},  {0x45, 88},  {0x46, 99},
      {0x48, 119},  {0x4C, 111}, {0x52, 103}, {0x53, 69},  {0x58, 96},  {0x59, 79},  {0x63, 83},
      {0x64, 86},   {0x65, 127}, {0x67, 117}, {0x68, 183}, {0x73, 194}, {0x7F, 113}, {0x81, 114},
      {0x85, 121},  {0x87, 89},  {0x8B, 94},  {0x90, 122}, {0x91, 123}, {0xE0, 29},  {0xE3, 125},
      {0xE7, 126},  {0x00, {}},  {0x03, {}},  {0x74, {}},  {0x82, {}},  {0x86, {}},  {0xE8, {}},
      {0xFFFF, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hid_usage_to_evdev(c.usage), c.evdev) << std::hex << c.usage;
}

TEST(WheelNotches, CarriesPartialNotchesAndCapsBursts) {
  std::int32_t rem = 0;
  EXPECT_EQ(take_wheel_notches(240, rem), 2);
  EXPECT_EQ(take_wheel_notches(-120, rem), -1);
  EXPECT_EQ(take_wheel_notches(60, rem), 0);
  EXPECT_EQ(take_wheel_notches(60, rem), 1) << "two half notches make one";
  EXPECT_EQ(take_wheel_notches(-30, rem), 0);
  EXPECT_EQ(rem, -30);
  rem = 0;
  EXPECT_EQ(take_wheel_notches(INT32_MAX, rem), kMaxWheelNotches);
  EXPECT_EQ(take_wheel_notches(INT32_MIN, rem), -kMaxWheelNotches);
  EXPECT_LT(std::abs(rem), 120);
}

}  // namespace
}  // namespace ondix::input
