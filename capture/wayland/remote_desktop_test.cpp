/*
 * Checks the choice of road against a table of environments, then the D-Bus connection and the
 * opening of a session against private buses. Each bus test starts its own PrivateBus and connects
 * by its address, so the desktop's real session bus plays no part. Handlers passed to a connection
 * write to locals under a mutex and wake the test through a condition variable, with every such
 * wait bounded at ten seconds.
 */
#include "capture/wayland/remote_desktop.h"
#include "capture/wayland/dbus_connection.h"
#include "capture/wayland/mutter_remote_desktop.h"
#include "tests/wayland/private_bus.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace ondix::capture {
namespace {

TEST(DesktopRoadTest, TheSessionTypeOrAWaylandDisplayChoosesWayland) {
  struct Case {
    const char* session_type;
    const char* wayland_display;
    DesktopRoad road;
  };
  // A null entry leaves the variable unset and "" sets it empty. {"x11", "wayland-0"} is Wayland
  // because the display is still consulted after the type fails to match; {"Wayland", nullptr} is
  // X11 because the comparison is case-sensitive and no display rescues it.
  const Case cases[] = {
      {"wayland", nullptr, DesktopRoad::Wayland},
      {"wayland", "", DesktopRoad::Wayland},
      {nullptr, "wayland-0", DesktopRoad::Wayland},
      {"x11", "wayland-0", DesktopRoad::Wayland},
      {"tty", "wayland-1", DesktopRoad::Wayland},
      {"x11", nullptr, DesktopRoad::X11},
      {"x11", "", DesktopRoad::X11},
      {nullptr, nullptr, DesktopRoad::X11},
      {"", "", DesktopRoad::X11},
      {"Wayland", nullptr, DesktopRoad::X11},
      {"tty", nullptr, DesktopRoad::X11},
  };
  for (const Case& c : cases) {
    std::map<std::string, const char*> env;
    if (c.session_type) env["XDG_SESSION_TYPE"] = c.session_type;
    if (c.wayland_display) env["WAYLAND_DISPLAY"] = c.wayland_display;
    // Set in every case, so the Wayland rows also show that an X display being present does not
    // pull the choice to X11.
    env["DISPLAY"] = ":0";
    const auto road = desktop_road([&](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second;
    });
    EXPECT_EQ(road, c.road) << (c.session_type ? c.session_type : "(unset)") << " / "
                            << (c.wayland_display ? c.wayland_display : "(unset)");
  }
}

using testing::PrivateBus;
using wayland::DbusConnection;

TEST(DbusConnectionTest, SignalsArriveOnTheSignalThreadUntilUnsubscribed) {
  PrivateBus bus;
  auto a = DbusConnection::open(bus.address(), std::chrono::seconds(10));
  ASSERT_TRUE(a) << a.error();
  // The second connection requests the names, so what the first one receives is news of another
  // client.
  auto b = DbusConnection::open(bus.address(), std::chrono::seconds(10));
  ASSERT_TRUE(b) << b.error();

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> acquired;
  std::thread::id caller = std::this_thread::get_id(), handler_thread;
  const unsigned id = (*a)->subscribe(
      "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      [&](const wayland::Signal& s) {
        // "&s" borrows the strings from the signal's variant without copying them; push_back below
        // makes the copy that outlives the handler.
        const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        g_variant_get(s.parameters.get(), "(&s&s&s)", &name, &old_owner, &new_owner);
        std::lock_guard lock(m);
        // The bus announces owners of unique connection names through this signal too; the prefix
        // keeps those out of the exact comparisons below.
        if (std::string(name).rfind("org.ondix.", 0) == 0) acquired.push_back(name);
        handler_thread = std::this_thread::get_id();
        cv.notify_all();
      });
  auto request = [&](const char* name) {
    return (*b)->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "RequestName", g_variant_new("(su)", name, 0u), "(u)",
                      std::chrono::seconds(5));
  };
  ASSERT_TRUE(request("org.ondix.Primeiro"));
  {
    std::unique_lock lock(m);
    // The predicate is checked before sleeping, so a signal handled before this wait began is not
    // missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !acquired.empty(); }));
    EXPECT_EQ(acquired, std::vector<std::string>{"org.ondix.Primeiro"});
    EXPECT_NE(handler_thread, caller);
  }
  EXPECT_TRUE((*a)->has_owner("org.ondix.Primeiro", std::chrono::seconds(5)));
  EXPECT_FALSE((*a)->has_owner("org.ondix.Nenhum", std::chrono::seconds(5)));

  (*a)->unsubscribe(id);
  ASSERT_TRUE(request("org.ondix.Segundo"));
  // A round trip through the bus after the request: any signal for it would have come first.
  ASSERT_TRUE((*a)->has_owner("org.ondix.Segundo", std::chrono::seconds(5)));
  (*a)->run_on_signal_thread([] {});
  // The empty task queued on the signal thread has run by now, so a late delivery would already be
  // in the list. "org.ondix.Segundo" passes the prefix filter, hence a subscription still alive
  // would make the size 2.
  std::lock_guard lock(m);
  EXPECT_EQ(acquired.size(), 1u);
}

TEST(DbusConnectionTest, ALostBusIsReportedAndLaterCallsFail) {
  PrivateBus bus;
  auto a = DbusConnection::open(bus.address(), std::chrono::seconds(10));
  ASSERT_TRUE(a) << a.error();
  std::mutex m;
  std::condition_variable cv;
  bool lost = false;
  (*a)->set_on_closed([&] {
    std::lock_guard lock(m);
    lost = true;
    cv.notify_all();
  });
  // Checked before the bus stops, so the later true value is known to come from the loss.
  EXPECT_FALSE((*a)->is_closed());
  bus.stop();
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return lost; }));
  }
  EXPECT_TRUE((*a)->is_closed());
  auto r = (*a)->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetId", nullptr, "(s)", std::chrono::seconds(5));
  ASSERT_FALSE(r);
  // rfind with position 0 matches only at the start: the error text must open with the method that
  // failed.
  EXPECT_EQ(r.error().rfind("GetId: ", 0), 0u) << r.error();
}

TEST(DbusConnectionTest, NoBusIsAnError) {
  auto a = DbusConnection::open("unix:path=/nonexistent/ondix-bus", std::chrono::seconds(5));
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().find("barramento de sessão"), std::string::npos) << a.error();
}

// A session bus where nothing offers a remote-desktop interface: opening fails with the reason,
// never a session with no picture.
TEST(RemoteDesktopOpenTest, ABusWithoutTheCompositorsInterfaceFails) {
  PrivateBus bus;
  auto conn = DbusConnection::open(bus.address(), std::chrono::seconds(10));
  ASSERT_TRUE(conn) << conn.error();
  auto session = wayland::open_remote_desktop_on(*conn, {});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, CaptureError::Kind::Os);
  // The reason has to name the interface that was looked for, not just report a failure.
  EXPECT_NE(session.error().os_text.find("org.gnome.Mutter.RemoteDesktop"), std::string::npos)
      << session.error().os_text;
}

// The monitors are asked of mutter's own connection, and only a reply of the right shape is
// read: a program that took over the DisplayConfig name, or a reply of another shape, can make
// the session fail, never the process crash.
TEST(RemoteDesktopOpenTest, TheMonitorListComesFromMutterItselfAndAWrongShapeIsAnError) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // The call whose name must begin the error text. It tells how far opening got: a failure at
    // "CreateSession" means the monitor list was already accepted, one at "GetCurrentState" that
    // it was not.
    const char* failed_step;
  };
  const Case cases[] = {
      // The list is read from mutter; the stand-in then refuses the session itself.
      {"another program owns the DisplayConfig name", {"--impostor"}, "CreateSession"},
      {"mutter answers another shape", {"--wrong-state"}, "GetCurrentState"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new bus for each case, so names owned in one case cannot still be taken in the next.
    PrivateBus bus;
    std::vector<std::string> argv{"/usr/bin/python3", ONDIX_TEST_MUTTER_STANDIN, "--address",
                                  bus.address()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Declared between the bus and the connection: it is there before the connection opens, and is
    // destroyed after the connection but before the bus.
    testing::ReadyProcess stand_in(argv);
    auto conn = DbusConnection::open(bus.address(), std::chrono::seconds(10));
    ASSERT_TRUE(conn) << conn.error();
    auto session = wayland::open_remote_desktop_on(*conn, {});
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, CaptureError::Kind::Os);
    EXPECT_EQ(session.error().os_text.rfind(c.failed_step, 0), 0u) << session.error().os_text;
  }
}

}  // namespace
}  // namespace ondix::capture
