/*
 * Publishes the tray item and its menu as two objects on the session bus and answers the tray
 * host's calls from the latest view it was given. One thread per item runs a GLib loop on a
 * private context, and the bus calls, property reads and watcher notices are handled there. Other
 * threads get in through set and the destructor, which post work to that context; the view and its
 * revision are shared under the mutex. The handlers are called on the item's thread with the mutex
 * released, so they may call set. create blocks until run has either connected or failed.
 */
#include "app/desktop/bandeja_dbus.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace ondix::app {

namespace {

// Only the bus name is sent to the watcher, so hosts look for the item at this conventional path.
// The menu's path is free to choose, because the item's Menu property tells it.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// GDBus checks calls against this description before on_method or on_property runs, so the format
// strings there can rely on the argument types. A change of signature here must be matched in the
// code that reads or builds that value.
constexpr const char* kXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/></signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)XML";

// Gives an array of one pixmap, or an empty array when a side is zero. The result is a floating
// reference that the caller's builder or GDBus takes over.
GVariant* pixmap_array(const TrayPixels& p) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (p.width > 0 && p.height > 0) {
    const auto argb = to_argb_network(p);
    // The bytes are copied into the variant, so the local vector may go out of scope. The "@ay"
    // below takes over the floating reference.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", static_cast<gint32>(p.width),
                          static_cast<gint32>(p.height), bytes);
  }
  return g_variant_builder_end(&b);
}

// The session bus the environment names, or the user's bus socket; never one started on demand
// (a bus launched for the X display would outlive the program).
std::string session_bus_address() {
  // A variable that is set but empty counts as unset and falls through to the socket.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && a[0] != '\0')
    return a;
  // Only an absolute directory with a real socket in it is accepted: /run/user/1000 gives
  // "unix:path=/run/user/1000/bus". Otherwise the result is empty, and run reports that there is
  // no bus.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') {
    const std::string path = std::string(run) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return {};
}

// The element type is given outright because an empty array has no child to take it from. Each use
// needs a fresh value, since its floating reference is consumed.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// Hosts may read the tooltip's body as markup, and a partner's name ends up in it. The single pass
// does not revisit its own output, so an ampersand it writes is not escaped a second time.
std::string tooltip_markup_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Moves alpha to the front of each pixel, giving ARGB in network byte order whatever the machine's
// own order: the badge's 0, 225, 164, 255 becomes 255, 0, 225, 164.
std::vector<std::uint8_t> to_argb_network(const TrayPixels& p) {
  std::vector<std::uint8_t> out(p.rgba.size());
  for (std::size_t i = 0; i + 3 < p.rgba.size(); i += 4) {
    out[i] = p.rgba[i + 3];
    out[i + 1] = p.rgba[i];
    out[i + 2] = p.rgba[i + 1];
    out[i + 3] = p.rgba[i + 2];
  }
  return out;
}

// The handlers and the name are set before the thread starts and stay unchanged, so they are read
// without a lock. The bus, the node and the four ids belong to the item's thread, which creates
// and releases them in run; the context and loop are made and released by TrayIcon.
struct TrayIcon::Impl {
  Handlers handlers;
  std::string name;
  mutable std::mutex mutex;
  TrayView view;         // under mutex
  // Raised by each set and sent with both the layout and LayoutUpdated, so a host can tell that
  // the layout it holds is old.
  guint32 revision = 1;  // under mutex
  std::atomic<bool> registered{false};
  // Private to this item, so its callbacks do not depend on the program running a default GLib
  // loop.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint item_id = 0, menu_id = 0, own_id = 0, watch_id = 0;
  std::thread thread;

  // The menu's integer ids: the root is 0, the items count from 1 in order.
  GVariant* menu_item(int id, const TrayMenuItem& m) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // An empty id marks a separator, which carries neither label nor enabled state.
    if (m.id.empty()) {
      g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(m.label.c_str()));
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    }
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_new("(i@a{sv}@av)", id, g_variant_builder_end(&props),
                         g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
  }

  // A number from 1 to the menu's size gives that single item, so 3 gives view.menu[2]; other
  // numbers give the root with all its items. The revision is read under the same lock as the
  // content, so the two belong together. The result is a floating reference.
  GVariant* layout(int parent, guint32& rev) {
    std::lock_guard lock(mutex);
    rev = revision;
    if (parent > 0 && parent <= static_cast<int>(view.menu.size()))
      return menu_item(parent, view.menu[static_cast<std::size_t>(parent - 1)]);
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    for (std::size_t i = 0; i < view.menu.size(); ++i)
      g_variant_builder_add(&children, "v", menu_item(static_cast<int>(i + 1), view.menu[i]));
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_new("(i@a{sv}@av)", 0, g_variant_builder_end(&props),
                         g_variant_builder_end(&children));
  }

  // Separators, the root and numbers out of range all give an empty string, so callers need only
  // one test to know that there is nothing to run.
  std::string menu_id_of(int id) {
    std::lock_guard lock(mutex);
    if (id < 1 || id > static_cast<int>(view.menu.size())) return {};
    return view.menu[static_cast<std::size_t>(id - 1)].id;
  }

  // Serves both objects and tells them apart by interface. Each path must answer the invocation
  // exactly once, or the host waits until its call times out.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                        gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string m = method;
    if (g_strcmp0(iface, kItemIface) == 0) {
      if (m == "Activate" && self->handlers.activate) self->handlers.activate();
      // ContextMenu, SecondaryActivate and Scroll also end here: they are accepted and do nothing.
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    if (m == "GetLayout") {
      gint32 parent = 0, depth = 0;
      // The null skips the list of property names. Neither it nor the depth is applied: the menu
      // has one level, and items are sent with all their properties.
      g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
      guint32 rev = 0;
      GVariant* l = self->layout(parent, rev);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", rev, l));
    } else if (m == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      // The "ai" format allocates the iterator, so it has to be freed after the loop.
      g_variant_get(params, "(ai^a&s)", &ids, nullptr);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      while (g_variant_iter_next(ids, "i", &id)) {
        guint32 rev = 0;
        // The layout arrives floating and only its child 1, the property dictionary, is used.
        // Sinking it gives this code a reference of its own, released below together with the
        // child's.
        GVariant* item = g_variant_ref_sink(self->layout(id, rev));
        GVariant* props = g_variant_get_child_value(item, 1);
        g_variant_builder_add(&out, "(i@a{sv})", id, props);
        g_variant_unref(props);
        g_variant_unref(item);
      }
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      // The "&s" format lends a pointer into params, so name is not freed and is good only during
      // this call.
      g_variant_get(params, "(i&s)", &id, &name);
      guint32 rev = 0;
      GVariant* item = g_variant_ref_sink(self->layout(id, rev));
      GVariant* props = g_variant_get_child_value(item, 1);
      GVariant* v = g_variant_lookup_value(props, name, nullptr);
      // The lookup gives null when the item lacks the property, such as the label of a separator.
      // Otherwise it gives a full reference; the reply takes its own, so this one is released
      // afterwards.
      if (v)
        g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
      else
        g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error",
                                                   "sem propriedade");
      if (v) g_variant_unref(v);
      g_variant_unref(props);
      g_variant_unref(item);
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      // Hosts also send events such as hovering or opening, which are answered and otherwise
      // ignored.
      const bool clicked = g_strcmp0(event, "clicked") == 0;
      const std::string chosen = clicked ? self->menu_id_of(id) : std::string();
      // The reply goes out before the handler runs, so the host does not wait while, say, a window
      // opens.
      g_dbus_method_invocation_return_value(inv, nullptr);
      if (!chosen.empty() && self->handlers.menu) self->handlers.menu(chosen);
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* d = nullptr;
      guint32 ts = 0;
      std::vector<std::string> chosen;
      // g_variant_iter_loop releases d on each round and at the end, so the body must not free it,
      // and leaving the loop early would leak it.
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &d, &ts))
        if (g_strcmp0(event, "clicked") == 0)
          if (auto c = self->menu_id_of(id); !c.empty()) chosen.push_back(c);
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
      // Run after the reply, in the order the clicks came.
      for (auto& c : chosen)
        if (self->handlers.menu) self->handlers.menu(c);
    } else if (m == "AboutToShow") {
      // No refresh is asked for here, because set already announces each change with
      // LayoutUpdated.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                             g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      // GDBus itself refuses methods that the XML does not declare, so this is reached by one that
      // is declared there but has no branch above.
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 method);
    }
  }

  // Returns a floating value that GDBus takes over. The type must be the one declared in the XML,
  // which is why the two interfaces end in different fallbacks.
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                               const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string p = property;
    if (g_strcmp0(iface, kMenuIface) == 0) {
      if (p == "Version") return g_variant_new_uint32(3);
      if (p == "TextDirection") return g_variant_new_string("ltr");
      if (p == "Status") return g_variant_new_string("normal");
      // Only IconThemePath is left for the menu interface, and there it is a list of strings.
      return g_variant_new_strv(nullptr, 0);
    }
    // The menu's properties above are constants; from here on the view is read, and set may
    // replace it from another thread.
    std::lock_guard lock(self->mutex);
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("ondix-viewer");
    if (p == "Title") return g_variant_new_string(self->view.title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return pixmap_array(self->view.icon);
    // The session badge is drawn into the main pixmap, so no overlay is offered.
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
    // The fields are icon name, pixmaps, title and body. Only the body is escaped, as it is the
    // one that may hold a partner's name.
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self->view.title.c_str(),
                           tooltip_markup_text(self->view.tooltip).c_str());
    // Tells hosts that a primary click should call Activate and not open the menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // What remains are the icon names, the movie name and the theme path, all strings. Left empty,
    // they make hosts fall back on IconPixmap. A new property of another type needs its own branch
    // above.
    return g_variant_new_string("");
  }

  // Called each time the watcher's name appears, so the item registers again after a tray host
  // restarts. The call is asynchronous, with a limit of 5000 milliseconds, and its answer arrives
  // on the item's thread.
  void register_with_watcher() {
    g_dbus_connection_call(
        bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
        g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          GError* err = nullptr;
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
          if (r) g_variant_unref(r);
          // A refusal or timeout is not reported: registered keeps its value, and the next try
          // comes when the watcher appears again.
          if (err) {
            g_error_free(err);
            return;
          }
          // Set before the handler runs, so that a handler asking registered() already gets true.
          self->registered = true;
          if (self->handlers.registration) self->handlers.registration(true);
        },
        this);
  }

  // With no destination the signal goes to all listeners. A floating args value is taken over by
  // the call.
  void emit(const char* path, const char* iface, const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(bus, nullptr, path, iface, signal, args, nullptr);
  }

  // On the item's thread: tells hosts that everything shown changed.
  void announce_change() {
    guint32 rev = 0;
    {
      std::lock_guard lock(mutex);
      // Read when the signals go out, not when the change was made: after two quick calls to set,
      // both announcements may carry the newer number. The signals hold no content, so hosts come
      // back to read it.
      rev = revision;
    }
    emit(kItemPath, kItemIface, "NewToolTip", nullptr);
    emit(kItemPath, kItemIface, "NewIcon", nullptr);
    // Parent 0 is the root, so hosts reload the whole menu.
    emit(kMenuPath, kMenuIface, "LayoutUpdated", g_variant_new("(ui)", rev, 0));
  }

  // The body of the item's thread. It fulfils started once, with an error text or an empty string,
  // and after success stays in the loop until the destructor ends it.
  void run(std::promise<std::string>& started) {
    // Must come before connecting and registering, because GDBus delivers callbacks to the context
    // that is the thread's default at that moment.
    g_main_context_push_thread_default(context);
    GError* err = nullptr;
    const std::string address = session_bus_address();
    if (!address.empty())
      bus = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
    // Without an address no connection is tried and err stays null, hence the fixed text. The
    // message is copied into the promise before err is freed.
    if (!bus) {
      started.set_value(err ? err->message : "sem barramento de sessão");
      if (err) g_error_free(err);
      g_main_context_pop_thread_default(context);
      return;
    }
    // If this were on, GDBus would end the whole process when the bus connection closes.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // The third entry is null because no property can be written.
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    item_id = g_dbus_connection_register_object(bus, kItemPath,
                                                g_dbus_node_info_lookup_interface(node, kItemIface),
                                                &vtable, this, nullptr, nullptr);
    menu_id = g_dbus_connection_register_object(bus, kMenuPath,
                                                g_dbus_node_info_lookup_interface(node, kMenuIface),
                                                &vtable, this, nullptr, nullptr);
    // Claimed after both objects exist, so a host that sees the name can query them at once.
    own_id = g_bus_own_name_on_connection(bus, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                          nullptr, nullptr, nullptr);
    // One of the two callbacks also fires for the state found at start, so no separate first
    // registration is needed.
    watch_id = g_bus_watch_name_on_connection(
        bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          static_cast<Impl*>(data)->register_with_watcher();
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          // Clears the flag and tells whether the item was shown until now. Started without a
          // watcher, the first notice is passed on; after that, only the loss of a watcher that
          // had accepted the item is.
          const bool was = self->registered.exchange(false);
          // Also at start, when no watcher is there: the program says so once.
          if (self->handlers.registration && (was || !self->announced_absent))
            self->handlers.registration(false);
          self->announced_absent = true;
        },
        this, nullptr);
    // Wakes create, which then returns and drops the promise, so started must not be touched after
    // this.
    started.set_value({});
    g_main_loop_run(loop);
    // The watch and both objects hold a bare pointer to this Impl, so they are removed before the
    // thread ends and the Impl can be freed.
    g_bus_unwatch_name(watch_id);
    g_bus_unown_name(own_id);
    g_dbus_connection_unregister_object(bus, item_id);
    g_dbus_connection_unregister_object(bus, menu_id);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
  }
  // Used only on the item's thread, so it needs no lock.
  bool announced_absent = false;
};

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// On success error is empty and the item is on the bus, though perhaps not yet taken by a watcher.
// On failure the result is null and error says why.
std::unique_ptr<TrayIcon> TrayIcon::create(Handlers handlers, TrayView initial,
                                           std::string& error) {
  // Keeps the names of several items in one process apart: process 4321 gets names ending in
  // "-4321-1", then "-4321-2".
  static std::atomic<int> counter{0};
  auto impl = std::make_unique<Impl>();
  impl->handlers = std::move(handlers);
  impl->view = std::move(initial);
  impl->name =
      "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  std::promise<std::string> started;
  auto result = started.get_future();
  // The Impl stays at the same heap address when its owner moves into the TrayIcon, so the thread
  // may keep this pointer.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw, &started] {
    // Linux allows 15 characters for a thread name; this one has 13.
    pthread_setname_np(pthread_self(), "ondix-bandeja");
    raw->run(started);
  });
  error = result.get();
  if (!error.empty()) {
    // Joined first because destroying a joinable std::thread ends the program, and because run
    // still pops the context after giving its error.
    impl->thread.join();
    g_main_loop_unref(impl->loop);
    g_main_context_unref(impl->context);
    return nullptr;
  }
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

TrayIcon::~TrayIcon() {
  // Through the loop's own context: a quit before the loop runs would be lost.
  g_main_context_invoke(
      impl_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
  // The thread uses the context and the Impl until run returns, so both are released only after
  // the join. A thread cannot join itself, so the destructor must run on another one.
  if (impl_->thread.joinable()) impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

// May be called from any thread. The view is replaced whole, and the lock is released before the
// announcement is posted, since announce_change takes it again.
void TrayIcon::set(TrayView view) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->view = std::move(view);
    ++impl_->revision;
  }
  g_main_context_invoke(
      impl_->context,
      [](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->announce_change();
        return G_SOURCE_REMOVE;
      },
      impl_.get());
}

// True from the watcher's acceptance until it vanishes; having been created is not enough.
bool TrayIcon::registered() const { return impl_->registered.load(); }
std::string TrayIcon::bus_name() const { return impl_->name; }

}  // namespace ondix::app
