// A tray host on the session bus for tests: a StatusNotifierWatcher that records the items that
// register and counts their change signals, and a client that reads and clicks an item as a host
// does. Every wait is bounded.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace ondix::app::testing {

using namespace std::chrono_literals;

// Plays the desktop's side of the tray protocol so a test can check a tray item without a real
// desktop. TestWatcher serves the watcher object from a thread with its own main context; bus
// callbacks there change the records under `m_` and wake `cv_`, and the test thread reads them
// through the waiting and copying methods. Host works the other way round: it calls the item
// synchronously from the test's thread and unpacks the replies. Each object opens its own bus
// connection, so closing one leaves the others working. A watcher has to exist before the item
// tries to register with it.
inline GDBusConnection* private_connection() {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  EXPECT_TRUE(address) << (err ? err->message : "");
  auto* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  EXPECT_TRUE(c) << (err ? err->message : "");
  return c;
}

// Waits, bounded, for `cond` under `m`.
template <class F>
inline bool wait_until(std::mutex& m, std::condition_variable& cv, F cond) {
  // `cond` runs with `m` held, before the first wait and after each wake, so it can read the
  // guarded fields directly but must not lock `m` itself. On timeout the result is whatever `cond`
  // says at that moment.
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
    // Started in the constructor's body, when the mutex, the condition variable and the flags
    // declared after `thread_` are already initialised; `run` also needs `context_` and `loop_` to
    // exist.
    thread_ = std::thread([this] { run(); });
    EXPECT_TRUE(wait_until(m_, cv_, [&] { return owned_; })) << "o nome do watcher não veio";
  }
  ~TestWatcher() {
    // The quit is queued on the watcher's context and runs on its thread, inside the loop. The
    // join must come before the unrefs, because `run` still uses the context while it tears down.
    g_main_context_invoke(
        context_,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop_);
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
  // A name that has not been seen yet is inserted with a count of 0, so asking for it is harmless.
  int signals(const std::string& name) {
    std::lock_guard lock(m_);
    return signals_[name];
  }
  // Counts add up from the start and are not reset. To wait for the next change, read
  // `signals(name)` first: if it gives 2, wait for 3.
  bool wait_signals(const std::string& name, int n) {
    return wait_until(m_, cv_, [&] { return signals_[name] >= n; });
  }

 private:
  void run() {
    // GDBus delivers callbacks to the context that is the thread's default when they are
    // registered, so this push has to precede the registrations below; otherwise `loop_` would not
    // dispatch them.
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
            // Recorded before the reply is sent, so an item that has its answer is already in
            // `items_`. An item that registers twice is listed twice, and `wait_registered` counts
            // both.
            std::lock_guard lock(self->m_);
            self->items_.push_back(service);
            self->senders_.push_back(sender);
            self->cv_.notify_all();
          }
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
           GError**, gpointer data) -> GVariant* {
          auto* self = static_cast<TestWatcher*>(data);
          if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
            return g_variant_new_boolean(TRUE);
          if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          // The remaining property is the list of items. The new variant copies the strings, so
          // the borrowed pointers need to last only while the lock is held.
          std::lock_guard lock(self->m_);
          std::vector<const gchar*> v;
          for (auto& i : self->items_) v.push_back(i.c_str());
          return g_variant_new_strv(v.data(), static_cast<gssize>(v.size()));
        },
        nullptr,
        {}};
    const guint obj = g_dbus_connection_register_object(
        bus_, "/StatusNotifierWatcher", node->interfaces[0], &vt, this, nullptr, nullptr);
    // With no filter on sender, interface, member or path, signals are counted by member name
    // alone: two items that each emit the same signal raise its count by 2.
    const guint sub = g_dbus_connection_signal_subscribe(
        bus_, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
           GVariant*, gpointer data) {
          auto* self = static_cast<TestWatcher*>(data);
          std::lock_guard lock(self->m_);
          ++self->signals_[signal];
          self->cv_.notify_all();
        },
        this, nullptr);
    // The name is requested last, so that whoever sees it on the bus finds the object already
    // registered and the signals already being counted.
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
    // Undone on this thread in the reverse order of the setup, while the connection is still open
    // and the context is still the default.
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
  // Both lists grow together under `m_`: entry i of `senders_` is the bus name that sent entry i
  // of `items_`.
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
    // Blocks the calling thread for up to 5 seconds without running its main context, so the item
    // must be served from another thread. A failure is recorded as a test failure and gives null;
    // otherwise the caller owns the reply.
    GVariant* r = g_dbus_connection_call_sync(bus_, name_.c_str(), path, iface, method, args,
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    EXPECT_TRUE(r) << method << ": " << (err ? err->message : "");
    if (err) g_error_free(err);
    return r;
  }
  GVariant* property(const char* path, const char* iface, const char* name) {
    GVariant* r =
        call(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
    GVariant* v = nullptr;
    // Get wraps the value in a variant; unpacking it takes a new reference, so `v` outlives the
    // reply and the caller must release it.
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  std::pair<std::string, std::string> tooltip() {
    GVariant* t = property("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip");
    const gchar *title = nullptr, *text = nullptr;
    g_variant_get(t, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &text);
    // `title` and `text` point into `t`, so they are copied before it is released. The icon name
    // and icon pixmaps are skipped.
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
    // Parent 0 is the menu's root, depth -1 asks for all levels, and an empty name list asks for
    // all properties. The reply holds a revision and then the layout, whose third field is the
    // list of children.
    GVariant* r = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    std::vector<std::string> out;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* item = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      // An item's own children are skipped, so only the top level of the menu is listed.
      g_variant_get(item, "(i@a{sv}@av)", &id, &props, nullptr);
      const gchar* type = nullptr;
      const gchar* label = nullptr;
      if (g_variant_lookup(props, "type", "&s", &type) && g_strcmp0(type, "separator") == 0)
        out.push_back("—");
      else if (g_variant_lookup(props, "label", "&s", &label))
        out.push_back(label);
      // The text holds the label alone and the id goes here. Each item adds an id, even one with
      // neither a label nor the separator type, which adds no text; the two lists match by index
      // only when no such item exists. Ids are appended to what the caller's vector already holds.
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
  // Takes an id as `menu` gives it through `ids`. It returns once the item has answered the event
  // or the call has failed.
  void click(int id) {
    GVariant* r = call("/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  }
  void activate() {
    // The two numbers are the screen position of the click, which the protocol passes along as a
    // hint.
    GVariant* r = call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                       g_variant_new("(ii)", 5, 5));
    if (r) g_variant_unref(r);
  }

 private:
  std::string name_;
  GDBusConnection* bus_;
};

}  // namespace ondix::app::testing
