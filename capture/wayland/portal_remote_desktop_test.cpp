// The desktop portal's road against a stand-in of the portal (tests/wayland/portal_standin.py)
// that answers as xdg-desktop-portal 1.16 does and records every call it gets.
#include "capture/wayland/portal_remote_desktop.h"

#include "capture/wayland/mutter_remote_desktop.h"
#include "tests/wayland/private_bus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondix::capture::wayland {
namespace {

// One call the stand-in got: "Interface.Method" and its options and scalar arguments.
struct PortalCall {
  std::string name;
  Variant args;  // a{sv}

  std::optional<std::uint32_t> u(const char* key) const {
    Variant v = args.lookup(key);
    if (!v) return std::nullopt;
    return g_variant_get_uint32(v.get());
  }
  std::optional<std::string> s(const char* key) const {
    Variant v = args.lookup(key);
    if (!v) return std::nullopt;
    return std::string(g_variant_get_string(v.get(), nullptr));
  }
};

class PortalHarness {
 public:
  explicit PortalHarness(std::vector<std::string> stand_in_args, bool start_stand_in = true) {
    if (start_stand_in) {
      // The system's interpreter, which has python3-gi (not whatever python3 comes first on PATH).
      std::vector<std::string> argv{"/usr/bin/python3", ONDIX_TEST_PORTAL_STANDIN, "--address",
                                    bus_.address()};
      argv.insert(argv.end(), stand_in_args.begin(), stand_in_args.end());
      stand_in_ = std::make_unique<testing::ReadyProcess>(argv);
    }
    auto c = DbusConnection::open(bus_.address(), std::chrono::seconds(10));
    if (!c) throw std::runtime_error(c.error());
    control_ = *c;
  }

  std::shared_ptr<DbusConnection> connection() {
    auto c = DbusConnection::open(bus_.address(), std::chrono::seconds(10));
    if (!c) throw std::runtime_error(c.error());
    return *c;
  }

  // Options that keep every token handed out.
  RemoteDesktopOptions options(std::string restore_token = {}) {
    RemoteDesktopOptions o;
    o.dialog_bound = std::chrono::seconds(20);
    o.restore_token = std::move(restore_token);
    o.store_restore_token = [this](const std::string& t) { stored_.push_back(t); };
    return o;
  }

  std::vector<PortalCall> calls() { return calls_on(*control_); }

  static std::vector<PortalCall> calls_on(DbusConnection& c) {
    auto r = c.call(kPortalName, "/org/ondix/test", "org.ondix.test.PortalStandIn", "Calls",
                    nullptr, "(a(sa{sv}))", std::chrono::seconds(10));
    if (!r) throw std::runtime_error(r.error());
    std::vector<PortalCall> out;
    Variant list = r->child(0);
    for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
      Variant entry = list.child(i);
      out.push_back({g_variant_get_string(entry.child(0).get(), nullptr), entry.child(1)});
    }
    return out;
  }

  // Just the names, in order.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.name);
    return out;
  }

  // The last call of that name (fails the test when there is none).
  PortalCall last(const std::string& name) {
    auto all = calls();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->name == name) return *it;
    ADD_FAILURE() << "no call " << name;
    return {};
  }

  void set_answer(const char* answer) {
    auto r =
        control_->call(kPortalName, "/org/ondix/test", "org.ondix.test.PortalStandIn", "SetAnswer",
                       g_variant_new("(s)", answer), nullptr, std::chrono::seconds(10));
    if (!r) throw std::runtime_error(r.error());
  }

  const std::vector<std::string>& stored() const { return stored_; }

 private:
  testing::PrivateBus bus_;
  std::unique_ptr<testing::ReadyProcess> stand_in_;
  std::shared_ptr<DbusConnection> control_;
  std::vector<std::string> stored_;
};

TEST(PortalRemoteDesktopTest, AnAcceptedDialogGivesTheMonitorsTheDevicesAndThePipeWireRemote) {
  PortalHarness h({"--streams", "2"});
  // An earlier session's token: a remote-desktop session of RemoteDesktop version 1 cannot use
  // it (the portal refuses persistence on its sources), so it is never sent.
  auto opened =
      open_remote_desktop_on(h.connection(), h.options("2f1b7c9e-8a4d-4c3b-9e6f-0a1b2c3d4e5f"));
  ASSERT_TRUE(opened) << opened.error().message();
  auto& session = **opened;
  EXPECT_EQ(session.kind(), "portal");

  ASSERT_EQ(session.streams().size(), 2u);
  const CompositorStream& second = session.streams()[1];
  EXPECT_EQ(session.streams()[0].node, 40u);
  EXPECT_TRUE(session.streams()[0].primary);
  EXPECT_EQ(second.node, 41u);
  EXPECT_EQ(second.id, DisplayId{1});
  EXPECT_FALSE(second.primary);
  EXPECT_EQ(second.x, 1280);
  EXPECT_EQ(second.width, 1280u);
  EXPECT_EQ(second.height, 800u);
  EXPECT_FALSE(second.cursor_embedded);
  EXPECT_TRUE(session.input_grant().pointer);
  EXPECT_TRUE(session.input_grant().keyboard);
  EXPECT_FALSE(session.has_clipboard());
  struct stat st {};
  ASSERT_EQ(::fstat(session.pipewire_fd(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  EXPECT_EQ(h.names(),
            (std::vector<std::string>{"RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices",
                                      "ScreenCast.SelectSources", "RemoteDesktop.Start",
                                      "ScreenCast.OpenPipeWireRemote"}));
  const auto calls = h.calls();
  const std::string session_path = *calls[1].s("session");
  for (std::size_t i = 1; i < calls.size(); ++i)
    EXPECT_EQ(calls[i].s("session"), session_path) << calls[i].name;
  for (std::size_t i = 0; i + 1 < calls.size(); ++i)
    for (std::size_t j = i + 1; j + 1 < calls.size(); ++j)
      EXPECT_NE(calls[i].s("handle_token"), calls[j].s("handle_token"));
  EXPECT_EQ(calls[1].u("types"), 3u);
  EXPECT_EQ(calls[1].u("persist_mode"), std::nullopt);
  EXPECT_EQ(calls[1].s("restore_token"), std::nullopt);
  EXPECT_EQ(calls[2].u("types"), 1u);
  EXPECT_EQ(calls[2].u("cursor_mode"), 4u);
  EXPECT_TRUE(g_variant_get_boolean(calls[2].args.lookup("multiple").get()));
  EXPECT_EQ(calls[2].u("persist_mode"), std::nullopt);
  EXPECT_EQ(calls[2].s("restore_token"), std::nullopt);
  EXPECT_TRUE(h.stored().empty());

  // Input names the stream's node; buttons and keys carry 1 pressed, 0 released.
  ASSERT_TRUE(session.pointer_motion_absolute(second, 10.5, 20));
  ASSERT_TRUE(session.pointer_button(kBtnRight, true));
  ASSERT_TRUE(session.pointer_axis_discrete(true, -2));
  ASSERT_TRUE(session.keyboard_keycode(30, false));
  auto motion = h.last("RemoteDesktop.NotifyPointerMotionAbsolute");
  EXPECT_EQ(motion.u("stream"), 41u);
  EXPECT_EQ(g_variant_get_double(motion.args.lookup("x").get()), 10.5);
  EXPECT_EQ(g_variant_get_double(motion.args.lookup("y").get()), 20.0);
  auto button = h.last("RemoteDesktop.NotifyPointerButton");
  EXPECT_EQ(g_variant_get_int32(button.args.lookup("button").get()), 0x111);
  EXPECT_EQ(button.u("state"), 1u);
  auto axis = h.last("RemoteDesktop.NotifyPointerAxisDiscrete");
  EXPECT_EQ(axis.u("axis"), 1u);
  EXPECT_EQ(g_variant_get_int32(axis.args.lookup("steps").get()), -2);
  auto key = h.last("RemoteDesktop.NotifyKeyboardKeycode");
  EXPECT_EQ(g_variant_get_int32(key.args.lookup("keycode").get()), 30);
  EXPECT_EQ(key.u("state"), 0u);

  opened->reset();
  EXPECT_EQ(h.last("Session.Close").s("path"), session_path);
}

// Where the portal lets the session persist, the person's choice is kept: the next session
// passes the token and opens with nobody answering, and each answer's new token is stored.
TEST(PortalRemoteDesktopTest, TheRestoreTokenIsKeptAndPassedToTheNextSession) {
  struct Case {
    const char* remote_desktop_version;
    const char* select_call;  // where persistence is asked for
    bool input;
  };
  const Case cases[] = {
      {"2", "RemoteDesktop.SelectDevices", true},
      {"0", "ScreenCast.SelectSources", false},  // no RemoteDesktop: a picture-only session
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.select_call);
    PortalHarness h({"--remote-desktop-version", c.remote_desktop_version});
    {
      auto first = open_portal_remote_desktop(h.connection(), h.options());
      ASSERT_TRUE(first) << first.error().message();
      EXPECT_EQ((*first)->input_grant().pointer, c.input);
      EXPECT_EQ((*first)->input_grant().keyboard, c.input);
    }
    auto select = h.last(c.select_call);
    EXPECT_EQ(select.u("persist_mode"), 2u);
    EXPECT_EQ(select.s("restore_token"), std::nullopt);
    ASSERT_EQ(h.stored().size(), 1u);
    const std::string token = h.stored()[0];
    EXPECT_TRUE(g_uuid_string_is_valid(token.c_str()));

    h.set_answer("none");  // a dialog now would never be answered
    auto second = open_portal_remote_desktop(h.connection(), h.options(token));
    ASSERT_TRUE(second) << second.error().message();
    select = h.last(c.select_call);
    EXPECT_EQ(select.u("persist_mode"), 2u);
    EXPECT_EQ(select.s("restore_token"), token);
    ASSERT_EQ(h.stored().size(), 2u);
    EXPECT_NE(h.stored()[1], token);

    if (!c.input) {
      // A picture-only session: input fails here, never reaching the portal.
      auto& s = **second;
      EXPECT_FALSE(s.pointer_motion_absolute(s.streams()[0], 1, 1));
      EXPECT_FALSE(s.keyboard_keycode(30, true));
      for (const auto& name : h.names()) {
        EXPECT_EQ(name.find("Notify"), std::string::npos);
      }
      EXPECT_EQ(h.last("ScreenCast.Start").name, "ScreenCast.Start");
    }
  }
}

// A dialog that is declined, fails, or is never answered: no session, the reason's kind, and
// nothing left open on the portal.
TEST(PortalRemoteDesktopTest, ARefusedOrUnansweredDialogOpensNoSession) {
  struct Case {
    const char* answer;
    CaptureError::Kind kind;
    std::chrono::milliseconds dialog_bound;
  };
  const Case cases[] = {
      {"decline", CaptureError::Kind::PermissionDenied, std::chrono::seconds(20)},
      {"fail", CaptureError::Kind::Os, std::chrono::seconds(20)},
      // The bound covers the dialog only: the steps before it are not cut short by it.
      {"none", CaptureError::Kind::PermissionDenied, std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    PortalHarness h({"--answer", c.answer});
    auto options = h.options();
    options.dialog_bound = c.dialog_bound;
    auto opened = open_portal_remote_desktop(h.connection(), options);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, c.kind) << opened.error().message();
    if (c.kind == CaptureError::Kind::Os) {
      EXPECT_NE(opened.error().os_text.find("Start"), std::string::npos) << opened.error().os_text;
    }
    auto names = h.names();
    // A failed start is asked again for the picture alone, which fails the same way here; a
    // person's refusal is not asked again.
    const std::string answer = c.answer;
    const std::vector<std::string> expected_tail =
        answer == "none"
            ? std::vector<std::string>{"RemoteDesktop.Start", "Request.Close", "Session.Close"}
        : answer == "fail"
            ? std::vector<std::string>{"RemoteDesktop.Start",      "Session.Close",
                                       "ScreenCast.CreateSession", "ScreenCast.SelectSources",
                                       "ScreenCast.Start",         "Session.Close"}
            : std::vector<std::string>{"RemoteDesktop.Start", "Session.Close"};
    ASSERT_GE(names.size(), expected_tail.size());
    EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<long>(expected_tail.size()),
                                       names.end()),
              expected_tail);
    EXPECT_TRUE(h.stored().empty());
  }
}

// GNOME's portal backend on another compositor offers RemoteDesktop but answers 2 to its
// CreateSession, while ScreenCast works: the session shows the screen without input, as where the
// portal has no RemoteDesktop at all.
TEST(PortalRemoteDesktopTest, AFailingRemoteDesktopRequestFallsBackToThePictureAlone) {
  PortalHarness h({"--fail-remote-desktop-session", "--streams", "2"});
  auto opened = open_remote_desktop_on(h.connection(), h.options());
  ASSERT_TRUE(opened) << opened.error().message();
  auto& session = **opened;
  EXPECT_EQ(session.kind(), "portal");
  EXPECT_EQ(session.streams().size(), 2u);
  EXPECT_FALSE(session.input_grant().pointer);
  EXPECT_FALSE(session.input_grant().keyboard);
  EXPECT_GE(session.pipewire_fd(), 0);
  EXPECT_FALSE(session.closed());
  EXPECT_EQ(h.names(),
            (std::vector<std::string>{"RemoteDesktop.CreateSession", "ScreenCast.CreateSession",
                                      "ScreenCast.SelectSources", "ScreenCast.Start",
                                      "ScreenCast.OpenPipeWireRemote"}));
  // The picture-only session persists as one made that way from the start.
  EXPECT_EQ(h.last("ScreenCast.SelectSources").u("persist_mode"), 2u);
  EXPECT_EQ(h.stored().size(), 1u);
  EXPECT_FALSE(session.keyboard_keycode(30, true));

  const std::string session_path = *h.last("ScreenCast.Start").s("session");
  opened->reset();
  EXPECT_EQ(h.last("Session.Close").s("path"), session_path);
}

TEST(PortalRemoteDesktopTest, WithoutThePortalsInterfacesOpeningFailsWithTheReason) {
  struct Case {
    bool stand_in;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {false, {}},                   // nothing owns the portal's name
      {true, {"--no-screen-cast"}},  // a portal without ScreenCast or RemoteDesktop
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stand_in ? "no ScreenCast" : "no portal");
    PortalHarness h(c.args, c.stand_in);
    auto opened = open_remote_desktop_on(h.connection(), h.options());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, CaptureError::Kind::Os);
    const std::string& text = opened.error().os_text;
    EXPECT_NE(text.find("org.gnome.Mutter.RemoteDesktop"), std::string::npos) << text;
    EXPECT_NE(text.find("org.freedesktop.portal.ScreenCast"), std::string::npos) << text;
  }
}

TEST(PortalRemoteDesktopTest, ThePortalClosingTheSessionEndsIt) {
  PortalHarness h({});
  auto bus = h.connection();
  auto opened = open_portal_remote_desktop(bus, h.options());
  ASSERT_TRUE(opened) << opened.error().message();
  auto& session = **opened;
  EXPECT_FALSE(session.closed());
  // Asked on the session's own connection: the Closed signal comes before the reply, and the
  // signal thread has handled it once a job queued after the reply ran there.
  ASSERT_TRUE(bus->call(kPortalName, "/org/ondix/test", "org.ondix.test.PortalStandIn",
                        "CloseSessions", nullptr, nullptr, std::chrono::seconds(10)));
  bus->run_on_signal_thread([] {});
  EXPECT_TRUE(session.closed());
  auto r = session.pointer_motion_absolute(session.streams()[0], 1, 1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("encerrada"), std::string::npos) << r.error();
  opened->reset();
  for (const auto& name : h.names()) {
    EXPECT_NE(name, "RemoteDesktop.NotifyPointerMotionAbsolute");
    EXPECT_NE(name, "Session.Close");
  }
}

TEST(PortalRemoteDesktopTest, WithoutMetadataTheCursorIsAskedEmbeddedAndSaidSo) {
  PortalHarness h({"--cursor-modes", "3"});
  auto opened = open_portal_remote_desktop(h.connection(), h.options());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(h.last("ScreenCast.SelectSources").u("cursor_mode"), 2u);
  for (const auto& s : (*opened)->streams()) {
    EXPECT_TRUE(s.cursor_embedded);
  }
}

}  // namespace
}  // namespace ondix::capture::wayland
