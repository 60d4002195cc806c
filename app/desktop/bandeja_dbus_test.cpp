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
#include "shell/testing/fake_window_launcher.h"

namespace ondix::app {
namespace {

using namespace std::chrono_literals;
constexpr const char* kSid = "0b7e7c2a-54c1-4f37-9f0e-2b1a3c4d5e6f";

GDBusConnection* private_connection() {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  EXPECT_TRUE(address) << (err ? err->message : "");
  auto* c = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  EXPECT_TRUE(c) << (err ? err->message : "");
  return c;
}

// Waits, bounded, for `cond` under `m`.
template <class F>
bool wait_until(std::mutex& m, std::condition_variable& cv, F cond) {
  std::unique_lock lock(m);
  return cv.wait_for(lock, 10s, cond);
}

// The watcher a tray host would run: owns org.kde.StatusNotifierWatcher and records the items
// that register, and counts the item's change signals.
class TestWatcher {
 public:
  TestWatcher() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { run(); });
    EXPECT_TRUE(wait_until(m_, cv_, [&] { return owned_; })) << "o nome do watcher não veio";
  }
  ~TestWatcher() {
    g_main_context_invoke(context_, [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool wait_registered(std::size_t n) {
    return wait_until(m_, cv_, [&] { return items_.size() >= n; });
  }
  std::vector<std::string> items() {
    std::lock_guard lock(m_);
    return items_;
  }
  int signals(const std::string& name) {
    std::lock_guard lock(m_);
    return signals_[name];
  }
  bool wait_signals(const std::string& name, int n) {
    return wait_until(m_, cv_, [&] { return signals_[name] >= n; });
  }

 private:
  void run() {
    g_main_context_push_thread_default(context_);
    bus_ = private_connection();
    static const char* xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
      </interface></node>)";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vt = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
          auto* self = static_cast<TestWatcher*>(data);
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            std::lock_guard lock(self->m_);
            self->items_.push_back(service);
            self->senders_.push_back(sender);
            self->cv_.notify_all();
          }
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer data) -> GVariant* {
          auto* self = static_cast<TestWatcher*>(data);
          if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
          if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          std::lock_guard lock(self->m_);
          std::vector<const gchar*> v;
          for (auto& i : self->items_) v.push_back(i.c_str());
          return g_variant_new_strv(v.data(), static_cast<gssize>(v.size()));
        },
        nullptr,
        {}};
    const guint obj = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vt,
                                                        this, nullptr, nullptr);
    const guint sub = g_dbus_connection_signal_subscribe(
        bus_, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
           gpointer data) {
          auto* self = static_cast<TestWatcher*>(data);
          std::lock_guard lock(self->m_);
          ++self->signals_[signal];
          self->cv_.notify_all();
        },
        this, nullptr);
    const guint own = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<TestWatcher*>(data);
          std::lock_guard lock(self->m_);
          self->owned_ = true;
          self->cv_.notify_all();
        },
        nullptr, this, nullptr);
    g_main_loop_run(loop_);
    g_bus_unown_name(own);
    g_dbus_connection_signal_unsubscribe(bus_, sub);
    g_dbus_connection_unregister_object(bus_, obj);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool owned_ = false;
  std::vector<std::string> items_, senders_;
  std::map<std::string, int> signals_;
};

// A client of the item, as a tray host reads it.
class Host {
 public:
  explicit Host(std::string name) : name_(std::move(name)), bus_(private_connection()) {}
  ~Host() {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* args) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, name_.c_str(), path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    EXPECT_TRUE(r) << method << ": " << (err ? err->message : "");
    if (err) g_error_free(err);
    return r;
  }
  GVariant* property(const char* path, const char* iface, const char* name) {
    GVariant* r = call(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  std::pair<std::string, std::string> tooltip() {
    GVariant* t = property("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip");
    const gchar *title = nullptr, *text = nullptr;
    g_variant_get(t, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &text);
    std::pair<std::string, std::string> out{title, text};
    g_variant_unref(t);
    return out;
  }
  // The first pixmap: width, height and its ARGB bytes.
  std::tuple<int, int, std::vector<std::uint8_t>> pixmap() {
    GVariant* p = property("/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap");
    EXPECT_EQ(g_variant_n_children(p), 1u);
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(p, 0, "(ii@ay)", &w, &h, &bytes);
    gsize n = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    std::vector<std::uint8_t> out(data, data + n);
    g_variant_unref(bytes);
    g_variant_unref(p);
    return {w, h, out};
  }
  // "id:label" per item, "—" for a separator.
  std::vector<std::string> menu(std::vector<int>* ids = nullptr) {
    GVariant* r = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    std::vector<std::string> out;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* item = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get(item, "(i@a{sv}@av)", &id, &props, nullptr);
      const gchar* type = nullptr;
      const gchar* label = nullptr;
      if (g_variant_lookup(props, "type", "&s", &type) && g_strcmp0(type, "separator") == 0) out.push_back("—");
      else if (g_variant_lookup(props, "label", "&s", &label)) out.push_back(label);
      if (ids) ids->push_back(id);
      g_variant_unref(props);
      g_variant_unref(item);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }
  void click(int id) {
    GVariant* r = call("/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  }
  void activate() {
    GVariant* r = call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 5, 5));
    if (r) g_variant_unref(r);
  }

 private:
  std::string name_;
  GDBusConnection* bus_;
};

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
    return wait_until(m, cv, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
};

TEST(TrayBus, RegistersWhenAWatcherAppearsAndAgainAfterItReturns) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  Record rec;
  TrayIcon::Handlers h;
  h.registration = [&](bool on) { rec.add(on ? "registrado" : "ausente"); };
  std::string error;
  auto icon = TrayIcon::create(h, TrayView{"Ondix Viewer", "Conectando…", default_app_icon(), {}}, error);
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
  shell::Shell sh{shell::Shell::Config{}, std::make_unique<shell::testing::FakeWindowLauncher>(launches)};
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
  EXPECT_EQ(host.menu(), (std::vector<std::string>{"Abrir o Ondix Viewer", "—", "Sobre o Ondix Viewer", "Sair"}));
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
  update_tray(*tray, "ox:sessao", {{"tipo", "iniciada"}, {"papel", "controller"}, {"sessionId", kSid},
                                   {"parceiro", {{"id", 1}, {"nome", "X"}}}});
  update_tray(*tray, "ox:sessao", {{"tipo", "iniciada"}, {"papel", "controlled"}, {"sessionId", kSid},
                                   {"parceiro", {{"id", 731406258}, {"nome", "Ana & Bia_Lima"}}}});
  // Each change signals the tooltip, the icon and then the menu: the menu's signal comes last.
  ASSERT_TRUE(watcher.wait_signals("LayoutUpdated", 3));
  EXPECT_EQ(watcher.signals("NewToolTip"), 3);
  EXPECT_EQ(watcher.signals("NewIcon"), 3);
  EXPECT_EQ(watcher.signals("LayoutUpdated"), 3);
  // The tooltip's body is markup to the tray host: the name's "&" goes as an entity.
  EXPECT_EQ(host.tooltip().second, "Sessão ativa: Ana &amp; Bia_Lima");
  std::vector<int> ids;
  EXPECT_EQ(host.menu(&ids), (std::vector<std::string>{"Abrir o Ondix Viewer", "—", "Encerrar sessão com Ana & Bia__Lima",
                                                       "—", "Sobre o Ondix Viewer", "Sair"}));
  // The badge: a green dot in a white ring at the bottom right, in ARGB.
  auto [bw, bh, badged] = host.pixmap();
  auto px = [&](int x, int y) {
    const auto* p = &badged[static_cast<std::size_t>((y * bw + x) * 4)];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // m = 64: r = 14.08, R = 17.92, centre (45.58, 45.58).
  EXPECT_EQ(px(45, 45), (std::array<int, 4>{255, 0, 225, 164}));
  EXPECT_EQ(px(61, 45), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(px(10, 10), (std::array<int, 4>{plain[(10 * 64 + 10) * 4], plain[(10 * 64 + 10) * 4 + 1],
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
  update_tray(*tray, "ox:sessao", {{"tipo", "iniciada"}, {"papel", "controlled"}, {"sessionId", kSid},
                                   {"parceiro", {{"id", 7}, {"nome", name}}}});
  ASSERT_TRUE(watcher.wait_signals("LayoutUpdated", 1));
  EXPECT_EQ(host.tooltip().second,
            "Sessão ativa: &lt;a href=&#39;#&#39;&gt;Ajuda&lt;/a&gt;&lt;br&gt;&lt;img src=&quot;/x&quot;/&gt;");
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
  apply_tray_event(s, "ox:sessao", {{"tipo", "iniciada"}, {"papel", "controlled"}, {"sessionId", kSid},
                                    {"parceiro", {{"id", 1}}}});
  auto icon = TrayIcon::create(h, TrayView{"Ondix Viewer", "x", default_app_icon(), build_tray_menu(s)}, error);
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
  EXPECT_EQ(rec.events, (std::vector<std::string>{"ativar", "menu abrir", "menu encerrar", "menu sobre", "menu sair"}));
}

}  // namespace
}  // namespace ondix::app
