// The real desktop portal (xdg-desktop-portal with its GNOME backend), started on demand inside
// the headless GNOME session: its consent dialog shows on a screen nobody looks at, so the only
// road that can be followed without a person is the unanswered one.
#include "capture/wayland/dbus_connection.h"
#include "capture/wayland/portal_remote_desktop.h"

#include <gtest/gtest.h>

namespace ondix::capture::wayland {
namespace {

// PermissionDenied (rather than Os) also says that the real portal took every step before the
// start as this side asks it (the session, its devices, its sources without persistence): a
// refused call would be an Os error.
TEST(PortalInGnomeSessionTest, ADialogNobodyAnswersEndsAtTheBoundAsPermissionDenied) {
  auto bus = DbusConnection::open({}, std::chrono::seconds(10));
  ASSERT_TRUE(bus) << bus.error();
  RemoteDesktopOptions options;
  options.dialog_bound = std::chrono::seconds(2);
  bool stored = false;
  options.store_restore_token = [&](const std::string&) { stored = true; };
  auto opened = open_portal_remote_desktop(*bus, options);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, CaptureError::Kind::PermissionDenied) << opened.error().message();
  EXPECT_FALSE(stored);
}

}  // namespace
}  // namespace ondix::capture::wayland
