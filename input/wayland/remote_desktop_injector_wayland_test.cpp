/*
 * Drives the Wayland injector against a fake session that records what reaches it, then compares
 * the recorded calls, or the returned error, with the expected ones. The fixture shares one
 * session with the injector it builds and discards the calls made while building it, so its tests
 * see only their own traffic. Tests of creation make their own session, because there the calls
 * during construction, or their absence, are the result.
 */
#include "capture/wayland/fake_remote_desktop.h"
#include "input/input_injector.h"
#include "input/key_map.h"
#include "input/wheel_notches.h"

#include <gtest/gtest.h>

namespace ondix::input {
namespace {

using capture::FakeRemoteDesktop;
using Call = FakeRemoteDesktop::Call;

// Two monitors side by side, the second one to the left of the first and lower.
std::vector<capture::CompositorStream> two_monitors() {
  capture::CompositorStream a;
  a.id = DisplayId{0};
  a.name = "Meta-0";
  a.x = 0;
  a.y = 0;
  a.width = 1280;
  a.height = 800;
  a.primary = true;
  a.object_path = "/org/gnome/Mutter/ScreenCast/Stream/1";
  capture::CompositorStream b = a;
  b.id = DisplayId{1};
  b.name = "Meta-1";
  // The second monitor covers x from -1024 to -1 and y from 100 to 867, so a move onto it gives
  // the right pixels only when the stream's origin is subtracted on both axes.
  b.x = -1024;
  b.y = 100;
  b.width = 1024;
  b.height = 768;
  b.primary = false;
  b.object_path = "/org/gnome/Mutter/ScreenCast/Stream/2";
  return {a, b};
}

constexpr std::uint16_t kHidA = 0x04, kHidLeftShift = 0xE1;

class WaylandInjector : public ::testing::Test {
 protected:
  void SetUp() override { open({true, true}); }
  void open(capture::InputGrant grant) {
    // Emptied first, so that a failed creation leaves no injector still bound to the previous
    // session.
    injector_.reset();
    session_ = std::make_shared<FakeRemoteDesktop>(two_monitors(), grant);
    auto made = create_input_injector_wayland(session_);
    ASSERT_TRUE(made) << made.error().message();
    injector_ = std::move(*made);
    // With the keyboard granted, creation has already recorded a press and a release of key 0,
    // which would otherwise lead every exact comparison below.
    session_->clear_calls();
  }

  // The injector's backend holds this same session, so a test can close it underneath the
  // injector.
  std::shared_ptr<FakeRemoteDesktop> session_;
  std::unique_ptr<InputInjector> injector_;
};

TEST(WaylandInjectorCreation, TheKeyboardExistsBeforeTheFirstKeyThroughASilentKey) {
  auto session = std::make_shared<FakeRemoteDesktop>(two_monitors());
  auto injector = create_input_injector_wayland(session);
  ASSERT_TRUE(injector);
  EXPECT_EQ(session->calls(),
            (std::vector<Call>{FakeRemoteDesktop::key(0, true), FakeRemoteDesktop::key(0, false)}));
}

// An empty grant is refused before the silent key is sent, hence no calls; a null session is
// refused before its grant is read.
TEST(WaylandInjectorCreation, ASessionThatMayDriveNothingIsPermissionDenied) {
  auto session = std::make_shared<FakeRemoteDesktop>(two_monitors(), capture::InputGrant{});
  auto injector = create_input_injector_wayland(session);
  ASSERT_FALSE(injector);
  EXPECT_EQ(injector.error(), InputError::permission_denied());
  EXPECT_TRUE(session->calls().empty());
  EXPECT_FALSE(create_input_injector_wayland(nullptr));
}

TEST(WaylandInjectorCreation, AClosedSessionGivesNoInjector) {
  auto session = std::make_shared<FakeRemoteDesktop>(two_monitors());
  // Creation ignores the silent key's failure on a closed session; the error comes from building
  // the tracking injector and is passed on.
  session->close();
  auto injector = create_input_injector_wayland(session);
  ASSERT_FALSE(injector);
  EXPECT_EQ(injector.error().kind, InputError::Kind::Os);
}

// Positions are fractions of a display, and 1.0 means its last pixel: 1279 of 1280, since 1280
// would lie outside the stream and the backend would drop the move. For display 1, (0.5, 0.25) is
// (-512, 292) in the layout; taking away the origin (-1024, 100) gives (512, 192).
TEST_F(WaylandInjector, AMoveGoesToItsDisplaysStreamInThatStreamsPixels) {
  struct Case {
    float x, y;
    std::uint32_t display;
    Call expected;
  };
  const Case cases[] = {
      {0.0f, 0.0f, 0, FakeRemoteDesktop::motion("/org/gnome/Mutter/ScreenCast/Stream/1", 0, 0)},
      {0.5f, 0.5f, 0, FakeRemoteDesktop::motion("/org/gnome/Mutter/ScreenCast/Stream/1", 640, 400)},
      {1.0f, 1.0f, 0,
       FakeRemoteDesktop::motion("/org/gnome/Mutter/ScreenCast/Stream/1", 1279, 799)},
      {0.0f, 0.0f, 1, FakeRemoteDesktop::motion("/org/gnome/Mutter/ScreenCast/Stream/2", 0, 0)},
      {0.5f, 0.25f, 1,
       FakeRemoteDesktop::motion("/org/gnome/Mutter/ScreenCast/Stream/2", 512, 192)},
      {1.0f, 1.0f, 1,
       FakeRemoteDesktop::motion("/org/gnome/Mutter/ScreenCast/Stream/2", 1023, 767)},
  };
  for (const auto& c : cases) {
    session_->clear_calls();
    ASSERT_TRUE(injector_->move(c.x, c.y, DisplayId{c.display}));
    EXPECT_EQ(session_->calls(), std::vector<Call>{c.expected})
        << c.x << "," << c.y << " @" << c.display;
  }
  EXPECT_EQ(injector_->move(0.5f, 0.5f, DisplayId{7}).error(),
            InputError::display_not_found(DisplayId{7}));
}

TEST_F(WaylandInjector, ButtonsAreLinuxButtonCodesAndReleaseAllLetsGoOfThem) {
  ASSERT_TRUE(injector_->button(MouseButtonKind::Left, true));
  ASSERT_TRUE(injector_->button(MouseButtonKind::Left, false));
  ASSERT_TRUE(injector_->button(MouseButtonKind::Right, true));
  ASSERT_TRUE(injector_->button(MouseButtonKind::Middle, true));
  // Left is already up, so only right and middle are let go, in the order they were pressed.
  ASSERT_TRUE(injector_->release_all());
  EXPECT_EQ(session_->calls(), (std::vector<Call>{
                                   FakeRemoteDesktop::button(0x110, true),
                                   FakeRemoteDesktop::button(0x110, false),
                                   FakeRemoteDesktop::button(0x111, true),
                                   FakeRemoteDesktop::button(0x112, true),
                                   FakeRemoteDesktop::button(0x111, false),
                                   FakeRemoteDesktop::button(0x112, false),
                               }));
}

TEST_F(WaylandInjector, TheWheelScrollsByWholeNotchesWithTheCompositorsSign) {
  struct Case {
    std::int32_t dx, dy;
    std::vector<Call> expected;
  };
  // Ours: positive dy scrolls up, positive dx right. Mutter's: positive steps scroll down/right.
  const Case cases[] = {
      {0, 120, {FakeRemoteDesktop::axis(false, -1)}},
      {0, -360, {FakeRemoteDesktop::axis(false, 3)}},
      {240, 0, {FakeRemoteDesktop::axis(true, 2)}},
      {-120, 120, {FakeRemoteDesktop::axis(false, -1), FakeRemoteDesktop::axis(true, -1)}},
      {0, 60, {}},                                    // half a notch is carried…
      {0, 60, {FakeRemoteDesktop::axis(false, -1)}},  // …until it makes a whole one
      {0, 1'000'000, {FakeRemoteDesktop::axis(false, -kMaxWheelNotches)}},
  };
  // The cases share one injector and their order matters: the first 60 gives no step and leaves
  // 60, the second makes 120 and so one step. The last amount holds 8333 notches, of which 100 are
  // sent, and its leftover 40 can disturb no later case.
  for (const auto& c : cases) {
    session_->clear_calls();
    ASSERT_TRUE(injector_->wheel(c.dx, c.dy));
    EXPECT_EQ(session_->calls(), c.expected) << c.dx << "," << c.dy;
  }
}

TEST_F(WaylandInjector, KeysAreTheirEvdevCodes) {
  ASSERT_TRUE(injector_->key(kHidLeftShift, true));
  ASSERT_TRUE(injector_->key(kHidA, true));
  ASSERT_TRUE(injector_->key(kHidA, false));
  ASSERT_TRUE(injector_->key(kHidLeftShift, false));
  // The backend forwards the evdev code it is given, so these numbers check the translation from
  // HID usages made before it.
  EXPECT_EQ(session_->calls(), (std::vector<Call>{
                                   FakeRemoteDesktop::key(42, true),  // KEY_LEFTSHIFT
                                   FakeRemoteDesktop::key(30, true),  // KEY_A
                                   FakeRemoteDesktop::key(30, false),
                                   FakeRemoteDesktop::key(42, false),
                               }));
}

TEST_F(WaylandInjector, ADeviceNotGrantedIsPermissionDeniedAndTheOtherStillWorks) {
  open({true, false});  // pointer only: no silent key either
  EXPECT_TRUE(session_->calls().empty());
  EXPECT_EQ(injector_->key(kHidA, true).error(), InputError::permission_denied());
  ASSERT_TRUE(injector_->move(0, 0, DisplayId{0}));
  // The single call is the move; the denied key never reached the session.
  EXPECT_EQ(session_->calls().size(), 1u);

  open({false, true});
  session_->clear_calls();
  EXPECT_EQ(injector_->move(0, 0, DisplayId{0}).error(), InputError::permission_denied());
  EXPECT_EQ(injector_->button(MouseButtonKind::Left, true).error(),
            InputError::permission_denied());
  EXPECT_EQ(injector_->wheel(0, 120).error(), InputError::permission_denied());
  ASSERT_TRUE(injector_->key(kHidA, true));
  EXPECT_EQ(session_->calls(), std::vector<Call>{FakeRemoteDesktop::key(30, true)});
}

TEST_F(WaylandInjector, AClosedSessionFailsEveryEventWithTheCompositorsReason) {
  // Leaves a key held, so that the release and release_all below have something to let go of.
  ASSERT_TRUE(injector_->key(kHidA, true));
  session_->close();
  // The list's calls all run, left to right, before the first check.
  for (const auto& r :
       {injector_->move(0.5f, 0.5f, DisplayId{0}), injector_->button(MouseButtonKind::Left, true),
        injector_->wheel(0, 120), injector_->key(kHidA, false), injector_->release_all()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, InputError::Kind::Os);
    // The kind alone would also fit a call the session refused; this word comes from the backend's
    // closed-session message, so rewording that breaks the test.
    EXPECT_NE(r.error().os_text.find("encerrada"), std::string::npos) << r.error().os_text;
  }
}

}  // namespace
}  // namespace ondix::input
