// The tray item on a private session bus (run under dbus-run-session) with a small
// StatusNotifierWatcher of the test's own: registration when a watcher appears, the tooltip, the
// icon's pixels, the menu layout, clicks, and signals only on a change.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "app/comandos/registro.h"
#include "app/desktop/bandeja.h"
#include "app/desktop/testing/bandeja_host.h"
#include "shell/testing/fake_window_launcher.h"

namespace ondix::app {
namespace {

using testing::Host;
using testing::TestWatcher;
using testing::wait_until;

using namespace std::chrono_literals;
constexpr const char* kSid = "0b7e7c2a-54c1-4f37-9f0e-2b1a3c4d5e6f";

struct Record {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  bool wait(const std::string& e) {
    return wait_until(m, cv,
                      [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
};

TEST(TrayBus, RegistersWhenAWatcherAppearsAndAgainAfterItReturns) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  Record rec;
  TrayIcon::Handlers h;
  h.registration = [&](bool on) { rec.add(on ? "registrado" : "ausente"); };
  std::string error;
  auto icon =
      TrayIcon::create(h, TrayView{"Ondix Viewer", "Conectando…", default_app_icon(), {}}, error);
  ASSERT_TRUE(icon) << error;
  ASSERT_TRUE(rec.wait("ausente"));
  EXPECT_FALSE(icon->registered());
  {
    TestWatcher watcher;
    ASSERT_TRUE(watcher.wait_registered(1));
    EXPECT_EQ(watcher.items(), std::vector<std::string>{icon->bus_name()});
    ASSERT_TRUE(rec.wait("registrado"));
    EXPECT_TRUE(icon->registered());
  }
  // The watcher went away: the item is no longer shown.
  ASSERT_TRUE(wait_until(rec.m, rec.cv, [&] { return rec.events.size() >= 3; }));
  EXPECT_EQ(rec.events[2], "ausente");
  EXPECT_FALSE(icon->registered());
  TestWatcher again;
  ASSERT_TRUE(again.wait_registered(1));
  ASSERT_TRUE(wait_until(rec.m, rec.cv, [&] { return icon->registered(); }));
}

// The tray as the program builds it, over a shell that is not running.
struct Harness {
  std::shared_ptr<shell::testing::FakeWindowLauncher::State> launches =
      std::make_shared<shell::testing::FakeWindowLauncher::State>();
  rt::Runtime runtime{1, 1};
  shell::Shell sh{shell::Shell::Config{},
                  std::make_unique<shell::testing::FakeWindowLauncher>(launches)};
  CommandRegistry commands;
  AppHandle app{sh, runtime, commands};
  ~Harness() {
    runtime.stop();
    runtime.join();
  }
};

TEST(TrayBus, TooltipIconAndMenuFollowTheSessionAndChangeOnlyOnAChange) {
  TestWatcher watcher;
  Harness hs;
  auto tray = open_tray_icon(hs.app);
  ASSERT_TRUE(tray);
  ASSERT_TRUE(watcher.wait_registered(1));
  Host host(watcher.items().at(0));

  GVariant* title = host.property("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Title");
  EXPECT_STREQ(g_variant_get_string(title, nullptr), "Ondix Viewer");
  g_variant_unref(title);
  GVariant* id = host.property("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Id");
  EXPECT_STREQ(g_variant_get_string(id, nullptr), "ondix-viewer");
  g_variant_unref(id);
  EXPECT_EQ(host.tooltip(), (std::pair<std::string, std::string>{"Ondix Viewer", "Conectando…"}));
  EXPECT_EQ(host.menu(), (std::vector<std::string>{"Abrir o Ondix Viewer", "—",
                                                   "Sobre o Ondix Viewer", "Sair"}));
  auto [w, h, plain] = host.pixmap();
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 64);
  EXPECT_EQ(plain, to_argb_network(default_app_icon()));

  update_tray(*tray, "ox:servidor", {{"fase", "online"}});
  update_tray(*tray, "ox:identidade", {{"deviceId", 123456789}});
  ASSERT_TRUE(watcher.wait_signals("NewToolTip", 2));
  EXPECT_EQ(host.tooltip().second, "Online — ID 123 456 789");
  // The same event again changes nothing and signals nothing.
  update_tray(*tray, "ox:identidade", {{"deviceId", 123456789}});
  update_tray(*tray, "ox:sessao",
              {{"tipo", "iniciada"},
               {"papel", "controller"},
               {"sessionId", kSid},
               {"parceiro", {{"id", 1}, {"nome", "X"}}}});
  update_tray(*tray, "ox:sessao",
              {{"tipo", "iniciada"},
               {"papel", "controlled"},
               {"sessionId", kSid},
               {"parceiro", {{"id", 731406258}, {"nome", "Ana & Bia_Lima"}}}});
  // Each change signals the tooltip, the icon and then the menu: the menu's signal comes last.
  ASSERT_TRUE(watcher.wait_signals("LayoutUpdated", 3));
  EXPECT_EQ(watcher.signals("NewToolTip"), 3);
  EXPECT_EQ(watcher.signals("NewIcon"), 3);
  EXPECT_EQ(watcher.signals("LayoutUpdated"), 3);
  // The tooltip's body is markup to the tray host: the name's "&" goes as an entity.
  EXPECT_EQ(host.tooltip().second, "Sessão ativa: Ana &amp; Bia_Lima");
  std::vector<int> ids;
  EXPECT_EQ(host.menu(&ids), (std::vector<std::string>{"Abrir o Ondix Viewer", "—",
                                                       "Encerrar sessão com Ana & Bia__Lima", "—",
                                                       "Sobre o Ondix Viewer", "Sair"}));
  // The badge: a green dot in a white ring at the bottom right, in ARGB.
  auto [bw, bh, badged] = host.pixmap();
  auto px = [&, bw = bw, &badged = badged](int x, int y) {
    const auto* p = &badged[static_cast<std::size_t>((y * bw + x) * 4)];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // m = 64: r = 14.08, R = 17.92, centre (45.58, 45.58).
  EXPECT_EQ(px(45, 45), (std::array<int, 4>{255, 0, 225, 164}));
  EXPECT_EQ(px(61, 45), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(px(10, 10),
            (std::array<int, 4>{plain[(10 * 64 + 10) * 4], plain[(10 * 64 + 10) * 4 + 1],
                                plain[(10 * 64 + 10) * 4 + 2], plain[(10 * 64 + 10) * 4 + 3]}));

  update_tray(*tray, "ox:sessao", {{"tipo", "encerrada"}, {"sessionId", kSid}});
  ASSERT_TRUE(watcher.wait_signals("NewToolTip", 4));
  EXPECT_EQ(host.tooltip().second, "Online — ID 123 456 789");
  EXPECT_EQ(std::get<2>(host.pixmap()), plain);
  EXPECT_EQ(host.menu().size(), 4u);
}

// A partner chooses its own name: tags in it reach the tray host as text, never as a link, an
// image or a line of their own, while the menu (plain text) shows the name as it stands.
TEST(TrayBus, APartnerNameWithMarkupShowsAsText) {
  TestWatcher watcher;
  Harness hs;
  auto tray = open_tray_icon(hs.app);
  ASSERT_TRUE(tray);
  ASSERT_TRUE(watcher.wait_registered(1));
  Host host(watcher.items().at(0));
  const std::string name = R"(<a href='#'>Ajuda</a><br><img src="/x"/>)";
  update_tray(*tray, "ox:sessao",
              {{"tipo", "iniciada"},
               {"papel", "controlled"},
               {"sessionId", kSid},
               {"parceiro", {{"id", 7}, {"nome", name}}}});
  ASSERT_TRUE(watcher.wait_signals("LayoutUpdated", 1));
  EXPECT_EQ(host.tooltip().second,
            "Sessão ativa: &lt;a href=&#39;#&#39;&gt;Ajuda&lt;/a&gt;&lt;br&gt;&lt;img "
            "src=&quot;/x&quot;/&gt;");
  EXPECT_EQ(host.menu().at(2), "Encerrar sessão com " + name);
}

TEST(TrayBus, ClicksReachTheHandlers) {
  TestWatcher watcher;
  Record rec;
  TrayIcon::Handlers h;
  h.activate = [&] { rec.add("ativar"); };
  h.menu = [&](const std::string& id) { rec.add("menu " + id); };
  std::string error;
  TrayStatus s;
  apply_tray_event(s, "ox:sessao",
                   {{"tipo", "iniciada"},
                    {"papel", "controlled"},
                    {"sessionId", kSid},
                    {"parceiro", {{"id", 1}}}});
  auto icon = TrayIcon::create(
      h, TrayView{"Ondix Viewer", "x", default_app_icon(), build_tray_menu(s)}, error);
  ASSERT_TRUE(icon) << error;
  ASSERT_TRUE(watcher.wait_registered(1));
  Host host(icon->bus_name());
  std::vector<int> ids;
  const auto labels = host.menu(&ids);
  ASSERT_EQ(labels.size(), 6u);
  host.activate();
  ASSERT_TRUE(rec.wait("ativar"));
  for (std::size_t i : {0u, 2u, 4u, 5u}) host.click(ids[i]);
  host.click(ids[1]);  // a separator does nothing
  ASSERT_TRUE(rec.wait("menu sair"));
  std::lock_guard lock(rec.m);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"ativar", "menu abrir", "menu encerrar",
                                                  "menu sobre", "menu sair"}));
}

}  // namespace
}  // namespace ondix::app
