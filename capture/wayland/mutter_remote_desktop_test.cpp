// Mutter's remote-desktop session against the real compositor; the binary runs inside the
// headless GNOME session (tests/wayland/gnome_session.py) with one 1280x800 virtual monitor.
#include "capture/wayland/dbus_connection.h"
#include "capture/wayland/remote_desktop.h"
#include "tests/wayland/desktop_window.h"
#include "tests/wayland/test_window.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace ondix::capture {
namespace {

using testing::WaylandTestWindow;

constexpr std::uint32_t kKeyA = 30, kKeyB = 48, kKeyC = 46;

SharedRemoteDesktop open_session() {
  auto session = open_remote_desktop_session({});
  if (!session) throw std::runtime_error(session.error().message());
  return *session;
}

TEST(MutterRemoteDesktopTest, OpensWithEveryMonitorAsAStream) {
  testing::desktop_window();
  EXPECT_EQ(desktop_road(), DesktopRoad::Wayland);
  auto session = open_session();
  EXPECT_EQ(session->kind(), "mutter");
  ASSERT_EQ(session->streams().size(), 1u);
  const CompositorStream& s = session->streams()[0];
  EXPECT_EQ(s.id, DisplayId{0});
  EXPECT_EQ(s.name, "Meta-0");
  EXPECT_NE(s.node, 0u);
  EXPECT_EQ(s.x, 0);
  EXPECT_EQ(s.y, 0);
  EXPECT_EQ(s.width, 1280u);
  EXPECT_EQ(s.height, 800u);
  EXPECT_TRUE(s.primary);
  EXPECT_FALSE(s.object_path.empty());
  EXPECT_EQ(session->pipewire_fd(), -1);
  EXPECT_TRUE(session->input_grant().pointer);
  EXPECT_TRUE(session->input_grant().keyboard);
  EXPECT_TRUE(session->has_clipboard());
  EXPECT_FALSE(session->closed());
}

TEST(MutterRemoteDesktopTest, PointerWheelAndKeysReachAWaylandWindow) {
  auto* window = &testing::desktop_window();
  auto session = open_session();
  const CompositorStream& s = session->streams()[0];

  // Moves made once the window has seen one (the session's first events may come before the
  // window has the session's devices) all arrive.
  bool moved = false;
  for (int attempt = 0; attempt < 20 && !moved; ++attempt) {
    ASSERT_TRUE(session->pointer_motion_absolute(s, 100 + attempt, 100));
    moved = !window->wait_for("motion", std::chrono::seconds(1)).empty();
  }
  ASSERT_TRUE(moved);
  ASSERT_TRUE(session->pointer_motion_absolute(s, 210, 160));
  EXPECT_EQ(window->wait_for("motion 210 160"), "motion 210 160");
  ASSERT_TRUE(session->pointer_motion_absolute(s, 640.4, 400.2));
  EXPECT_EQ(window->wait_for("motion 640 400"), "motion 640 400");
  ASSERT_TRUE(session->pointer_button(kBtnLeft, true));
  ASSERT_TRUE(session->pointer_button(kBtnLeft, false));
  EXPECT_EQ(window->wait_for("button"), "button 1 640 400");
  ASSERT_TRUE(session->pointer_button(kBtnRight, true));
  ASSERT_TRUE(session->pointer_button(kBtnRight, false));
  EXPECT_EQ(window->wait_for("button"), "button 3 640 400");
  ASSERT_TRUE(session->pointer_axis_discrete(false, 1));
  EXPECT_EQ(window->wait_for("scroll"), "scroll down");
  ASSERT_TRUE(session->pointer_axis_discrete(false, -1));
  EXPECT_EQ(window->wait_for("scroll"), "scroll up");
  ASSERT_TRUE(session->pointer_axis_discrete(true, 1));
  EXPECT_EQ(window->wait_for("scroll"), "scroll right");

  // Keys typed once the window has seen one (the session's first keys may come before the
  // window has the session's keyboard) all arrive, in order.
  bool seen = false;
  for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
    ASSERT_TRUE(session->keyboard_keycode(kKeyA, true));
    ASSERT_TRUE(session->keyboard_keycode(kKeyA, false));
    seen = !window->wait_for("key a", std::chrono::seconds(1)).empty();
  }
  ASSERT_TRUE(seen);
  for (std::uint32_t key : {kKeyA, kKeyB, kKeyC}) {
    ASSERT_TRUE(session->keyboard_keycode(key, true));
    ASSERT_TRUE(session->keyboard_keycode(key, false));
  }
  std::vector<std::string> keys;
  for (const auto& line : window->lines_until("key c", WaylandTestWindow::kBound))
    if (line.rfind("key ", 0) == 0) keys.push_back(line);
  EXPECT_EQ(keys, (std::vector<std::string>{"key a", "key b", "key c"}));
}

// Two sessions share the desktop's clipboard: what one announces, the other reads, through the
// compositor's transfer.
TEST(MutterRemoteDesktopTest, ClipboardTextTravelsBetweenSessions) {
  const std::string text = "olá, área de transferência";
  auto owner = open_session();
  auto reader = open_session();
  std::mutex m;
  std::condition_variable cv;
  std::optional<bool> reader_saw_text;
  reader->set_selection_handlers({[&](bool has_text) {
                                    std::lock_guard lock(m);
                                    if (has_text) reader_saw_text = true;
                                    cv.notify_all();
                                  },
                                  {}});
  owner->set_selection_handlers({{}, [&](std::uint32_t serial) {
                                   auto r = owner->write_selection_text(serial, text);
                                   EXPECT_TRUE(r) << r.error();
                                 }});
  ASSERT_TRUE(owner->set_selection_text());
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return reader_saw_text.has_value(); }));
    EXPECT_TRUE(*reader_saw_text);
  }
  auto got = reader->read_selection_text(1 << 20);
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, text);

  auto cut = reader->read_selection_text(4);
  ASSERT_TRUE(cut) << cut.error();
  ASSERT_TRUE(*cut);
  EXPECT_EQ(**cut, text.substr(0, 4));
}

TEST(MutterRemoteDesktopTest, DestructionStopsTheScreenCast) {
  auto bus = wayland::DbusConnection::open({}, std::chrono::seconds(5));
  ASSERT_TRUE(bus) << bus.error();
  auto session = open_session();
  const std::string stream = session->streams()[0].object_path;
  auto before = (*bus)->get_property("org.gnome.Mutter.ScreenCast", stream.c_str(),
                                     "org.gnome.Mutter.ScreenCast.Stream", "Parameters",
                                     std::chrono::seconds(5));
  ASSERT_TRUE(before) << before.error();
  session.reset();
  auto after = (*bus)->get_property("org.gnome.Mutter.ScreenCast", stream.c_str(),
                                    "org.gnome.Mutter.ScreenCast.Stream", "Parameters",
                                    std::chrono::seconds(5));
  EXPECT_FALSE(after);
}

// Descriptors open in this process now.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Every session's connection, its loop and whatever GLib queued on it go with the session: many
// sessions leave no descriptor behind.
TEST(MutterRemoteDesktopTest, ManySessionsLeaveNoDescriptorBehind) {
  open_session().reset();  // what GLib makes once for the process
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 30; ++i) {
    auto session = open_session();
    // A session that did some work, as a host session's does.
    ASSERT_TRUE(session->pointer_motion_absolute(session->streams()[0], 10 + i, 10));
    ASSERT_TRUE(session->set_selection_text());
  }
  // GLib's own thread lets go of the last connection (and with it its context's descriptor) once
  // it is done with it, which on a loaded machine comes a moment after the session's end: the
  // count must come back down within the bound, and a descriptor left behind never does. (No
  // event tells of a descriptor closed, so the count is looked at again until then.)
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t now = open_descriptors();
  while (now > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = open_descriptors();
  }
  EXPECT_LE(now, before);
}

}  // namespace
}  // namespace ondix::capture
