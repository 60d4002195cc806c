/*
 * Gives callers blocking D-Bus calls and signal subscriptions over a GLib connection of their own.
 * Opening creates a private main context, connects while that context is the thread's default, and
 * then starts one thread to run its loop; signals and the closing notice arrive on that thread.
 * Method calls block whichever thread makes them, whereas changes to subscriptions are carried to
 * the signal thread, so the handler map needs no lock. The mutex covers the closing callback and
 * the hand-over between closing and destruction. Teardown depends on its order: unsubscribe,
 * close, wait for the notice, then stop the loop.
 */
#include "capture/wayland/dbus_connection.h"

#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace ondix::capture::wayland {

namespace {

// unique_ptr does not call its deleter for a null pointer, so g_error_free gets real errors only.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Removes the D-Bus error name that GLib puts before a remote error's message, changing the error
// in place. A null error still yields a readable text.
std::string error_text(const char* operation, GError* error) {
  if (error == nullptr) return std::string(operation) + ": falhou";
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  return std::string(operation) + ": " + error->message;
}

// How long a connection's end waits for GLib to report it closed.
constexpr std::chrono::seconds kCloseBound{5};

// GLib reads -1 as its default timeout, so zero and negative bounds become 1 ms instead. G_MAXINT
// means no timeout to GLib, so bounds that large wait without limit.
int timeout_ms(std::chrono::milliseconds bound) {
  return static_cast<int>(std::clamp<std::int64_t>(bound.count(), 1, G_MAXINT));
}

}  // namespace

// Closes every descriptor still listed. Whoever keeps one must take it out of fds or set its entry
// to a negative value first.
FdReply::~FdReply() {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// Holds one reference to each GLib object. The thread must be joined before this is destroyed,
// which DbusConnection's destructor does; when opening fails, the thread was never started.
struct DbusConnection::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::thread thread;
  gulong closed_handler = 0;
  // Atomic because is_closed reads it without the mutex.
  std::atomic<bool> closed{false};
  // Set when destruction begins, so that the closing it causes is not reported through on_closed.
  std::atomic<bool> ending{false};

  std::mutex mutex;
  std::condition_variable closed_cv;  // with mutex: `closed` became true
  std::function<void()> on_closed;    // under mutex
  // The handlers, owned here: GLib holds only their address, which stays valid until their
  // subscription is removed on the signal thread (GLib drops queued deliveries of a removed
  // subscription).
  std::map<unsigned, std::unique_ptr<SignalHandler>> handlers;  // signal thread only

  // The bus is still null when connecting failed, hence the tests.
  ~Impl() {
    if (loop != nullptr) g_main_loop_unref(loop);
    if (bus != nullptr) g_object_unref(bus);
    if (context != nullptr) g_main_context_unref(context);
  }

  static void on_signal(GDBusConnection*, const gchar* sender, const gchar* path,
                        const gchar* interface, const gchar* member, GVariant* parameters,
                        gpointer user_data) {
    // GLib lends the parameters for the length of this callback, so a reference is added for the
    // Variant to own. Names GLib leaves null become empty strings.
    Signal s{sender != nullptr ? sender : "", path != nullptr ? path : "",
             interface != nullptr ? interface : "", member != nullptr ? member : "",
             Variant::take(g_variant_ref(parameters))};
    (*static_cast<SignalHandler*>(user_data))(s);
  }

  static void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    std::function<void()> handler;
    {
      // The flag changes under the mutex so that the destructor's wait cannot miss it between
      // testing and sleeping. The callback is copied here and run after unlocking, so it may
      // itself call set_on_closed.
      std::lock_guard lock(self->mutex);
      self->closed = true;
      if (!self->ending) handler = self->on_closed;
    }
    self->closed_cv.notify_all();
    if (handler) handler();
  }
};

std::string DbusConnection::session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && a[0] != '\0')
    return a;
  // Falls back to the socket named bus in the runtime directory: /r gives unix:path=/r/bus. A
  // relative directory, or a path that isn't a socket, gives an empty result, which open reports
  // as an error.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') {
    const std::string path = std::string(run) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return {};
}

Result<std::shared_ptr<DbusConnection>, std::string> DbusConnection::open(
    const std::string& address, std::chrono::milliseconds bound) {
  const std::string where = address.empty() ? session_bus_address() : address;
  if (where.empty()) return err(std::string("barramento de sessão D-Bus: endereço desconhecido"));
  auto impl = std::make_unique<Impl>();
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);

  // A hung bus must not hold the caller for ever: a watchdog cancels the connection's set-up.
  GObjectPtr<GCancellable> cancel(g_cancellable_new());
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // Uses open's local variables by reference, so it must be joined before they go. The predicate
  // covers a connection that finishes before the wait begins.
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, bound, [&] { return done; })) g_cancellable_cancel(cancel.get());
  });
  // Made while the private context is this thread's default: the connection's own signals
  // ("closed") are then delivered on the signal thread.
  g_main_context_push_thread_default(impl->context);
  GError* raw_error = nullptr;
  impl->bus = g_dbus_connection_new_for_address_sync(
      where.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel.get(), &raw_error);
  // Must be undone on the thread that pushed it, and before any return, or the caller's later GLib
  // work would land in this context.
  g_main_context_pop_thread_default(impl->context);
  {
    // Setting done under the lock keeps the wake-up from being lost, so the join below doesn't sit
    // out the whole bound.
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  ErrorPtr error(raw_error);
  if (impl->bus == nullptr)
    return err(error_text("conexão ao barramento de sessão D-Bus", error.get()));
  // With this set, GLib would end the process when the bus goes away; here a loss is only reported
  // through on_bus_closed.
  g_dbus_connection_set_exit_on_close(impl->bus, FALSE);
  // GLib keeps the bare address of Impl. It stays valid when the unique_ptr moves into the
  // DbusConnection, because only the pointer moves. Connecting before the loop runs means that the
  // notice finds its handler in place.
  impl->closed_handler =
      g_signal_connect(impl->bus, "closed", G_CALLBACK(&Impl::on_bus_closed), impl.get());
  Impl* raw = impl.get();
  // The context becomes this thread's default so that subscriptions made here, and GLib work
  // started by handlers, are delivered by this loop.
  impl->thread = std::thread([raw] {
    g_main_context_push_thread_default(raw->context);
    g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->context);
  });
  return std::shared_ptr<DbusConnection>(new DbusConnection(std::move(impl)));
}

DbusConnection::DbusConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The last reference must not be dropped on the signal thread, because that thread is joined here
// and cannot join itself.
DbusConnection::~DbusConnection() {
  {
    std::lock_guard lock(impl_->mutex);
    // Under the mutex, so a closing notice either has already copied its callback or sees the flag
    // and leaves it out.
    impl_->ending = true;
  }
  run_on_signal_thread([this] {
    for (auto& [id, handler] : impl_->handlers)
      g_dbus_connection_signal_unsubscribe(impl_->bus, id);
    impl_->handlers.clear();
  });
  // The connection keeps a reference to the private context, and GLib's work for it (its
  // "closed" emission, signal deliveries still queued) waits there holding a reference to the
  // connection: work left undone when the loop stops would keep both, and the context's
  // descriptor, for ever. So the connection is closed while the signal thread still runs, its
  // "closed" emission is waited for, and whatever is still queued runs before the context goes.
  g_dbus_connection_close_sync(impl_->bus, nullptr, nullptr);
  {
    std::unique_lock lock(impl_->mutex);
    // Passes at once if the bus had closed earlier. Otherwise the wait is bounded, so a missing
    // notice cannot block destruction for ever.
    impl_->closed_cv.wait_for(lock, kCloseBound, [&] { return impl_->closed.load(); });
  }
  // Only after the wait, which depends on this very handler. This is the last job that needs the
  // loop, so the loop can stop next.
  run_on_signal_thread([this] { g_signal_handler_disconnect(impl_->bus, impl_->closed_handler); });
  g_main_loop_quit(impl_->loop);
  impl_->thread.join();
  while (g_main_context_iteration(impl_->context, FALSE)) {
  }
}

void DbusConnection::run_on_signal_thread(const std::function<void()>& fn) {
  // A handler may subscribe or unsubscribe. Queuing the work and waiting for it would then block
  // the one thread able to run it.
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    fn();
    return;
  }
  // Can live on the stack because the caller stays here until the job reports that it is done.
  struct Job {
    const std::function<void()>* fn;
    std::promise<void> done;
  } job{&fn, {}};
  auto finished = job.done.get_future();
  // The loop's thread owns the context, so the job is queued there and runs between other
  // deliveries. It needs a loop that still runs, or the wait below would not end.
  g_main_context_invoke(
      impl_->context,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        (*j->fn)();
        j->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &job);
  finished.wait();
}

Result<Variant, std::string> DbusConnection::call(const char* destination, const char* path,
                                                  const char* interface, const char* method,
                                                  GVariant* args, const char* reply_type,
                                                  std::chrono::milliseconds bound) {
  // GLib takes over floating args, so callers can pass a fresh g_variant_new. A null reply_type
  // accepts any reply, while a reply of another type than the one asked for is an error. Made from
  // a signal handler, the call holds up all other deliveries until it returns.
  GError* raw_error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(impl_->bus, destination, path, interface, method, args,
                                  reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms(bound), nullptr, &raw_error);
  ErrorPtr error(raw_error);
  if (reply == nullptr) return err(error_text(method, error.get()));
  return Variant::take(reply);
}

Result<FdReply, std::string> DbusConnection::call_with_fds(const char* destination,
                                                           const char* path, const char* interface,
                                                           const char* method, GVariant* args,
                                                           const char* reply_type,
                                                           std::chrono::milliseconds bound) {
  GError* raw_error = nullptr;
  GUnixFDList* raw_fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      impl_->bus, destination, path, interface, method, args,
      reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
      timeout_ms(bound), nullptr, &raw_fds, nullptr, &raw_error);
  ErrorPtr error(raw_error);
  GObjectPtr<GUnixFDList> fd_list(raw_fds);
  FdReply out;
  if (fd_list) {
    gint n = 0;
    // Stealing hands the descriptors to out, whose destructor closes them. As this comes before
    // the reply is tested, the error return below releases them as well. Only the array itself is
    // left to free.
    gint* fds = g_unix_fd_list_steal_fds(fd_list.get(), &n);
    out.fds.assign(fds, fds + n);
    g_free(fds);
  }
  if (reply == nullptr) return err(error_text(method, error.get()));
  out.value = Variant::take(reply);
  return out;
}

Result<Variant, std::string> DbusConnection::get_property(const char* destination, const char* path,
                                                          const char* interface, const char* name,
                                                          std::chrono::milliseconds bound) {
  auto reply = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", interface, name), "(v)", bound);
  if (!reply) return err(std::move(reply).error());
  // The reply is a tuple holding a boxed value, so two layers come off: (<uint32 4>,) gives the
  // box, then the plain uint32 4.
  Variant boxed = reply->child(0);
  return Variant::take(g_variant_get_variant(boxed.get()));
}

bool DbusConnection::has_owner(const char* name, std::chrono::milliseconds bound) {
  auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", g_variant_new("(s)", name), "(b)", bound);
  // A failed or timed-out query gives the same answer as a name without an owner.
  if (!reply) return false;
  // The "b" format writes a gboolean, which is as wide as an int; a C++ bool would be too small
  // for it.
  gboolean owned = FALSE;
  g_variant_get(reply->get(), "(b)", &owned);
  return owned != FALSE;
}

std::string DbusConnection::unique_name() const {
  // The string belongs to the connection, so a copy is returned.
  const char* name = g_dbus_connection_get_unique_name(impl_->bus);
  return name != nullptr ? name : "";
}

unsigned DbusConnection::subscribe(const char* sender, const char* interface, const char* member,
                                   const char* path, SignalHandler handler) {
  unsigned id = 0;
  // GLib delivers a subscription's signals to the context that was the thread's default when it
  // was made, so it must be made on the signal thread. A null sender, interface, member or path
  // matches any value.
  run_on_signal_thread([&] {
    auto owned = std::make_unique<SignalHandler>(std::move(handler));
    id = g_dbus_connection_signal_subscribe(impl_->bus, sender, interface, member, path, nullptr,
                                            G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, owned.get(),
                                            nullptr);
    impl_->handlers.emplace(id, std::move(owned));
  });
  return id;
}

void DbusConnection::unsubscribe(unsigned id) {
  // Handlers run on this same thread, so when another thread returns from here the handler is not
  // running and will not be called again. An unknown id is ignored, which makes a second call
  // harmless.
  run_on_signal_thread([&] {
    auto it = impl_->handlers.find(id);
    if (it == impl_->handlers.end()) return;
    g_dbus_connection_signal_unsubscribe(impl_->bus, id);
    impl_->handlers.erase(it);
  });
}

// Replaces the earlier callback, and an empty one turns the notice off. A bus that has already
// reported its closing does not report it again, so check is_closed after setting this. The
// callback runs on the signal thread.
void DbusConnection::set_on_closed(std::function<void()> on_closed) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_closed = std::move(on_closed);
}

// Leaves ending unset, so on_closed still runs for a closing asked for here.
void DbusConnection::close() { g_dbus_connection_close_sync(impl_->bus, nullptr, nullptr); }

// GLib can know of the closing before the signal thread has handled the notice, so either source
// is enough.
bool DbusConnection::is_closed() const {
  return impl_->closed || g_dbus_connection_is_closed(impl_->bus);
}

}  // namespace ondix::capture::wayland
