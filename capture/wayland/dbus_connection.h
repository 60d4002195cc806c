// A private connection to the session bus for the compositor's interfaces (mutter's own
// remote-desktop interfaces, the desktop portal).
//
// The connection is the process's own (never GLib's shared singleton, which other code may close
// or run signals on): one per remote-desktop session, closed with it. Its signals are delivered on
// a thread of its own that runs a private GMainContext; method calls are synchronous, from any
// thread, and never wait longer than the bound they are given.
//
// Threading: every member may be called from any thread, also from a signal handler, except
// that a handler never unsubscribes itself nor destroys the connection. Handlers run on the
// signal thread, one at a time.
#pragma once

#include "core/base/result.h"

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ondix::capture::wayland {

// Owns one reference to a GObject (or derived) pointer.
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Owns one (sunk) reference to a GVariant.
class Variant {
 public:
  Variant() = default;
  // Takes over a reference; a floating variant is sunk.
  static Variant take(GVariant* v) { return Variant(v != nullptr ? g_variant_ref_sink(v) : v); }
  Variant(const Variant& o) : v_(o.v_ != nullptr ? g_variant_ref(o.v_) : nullptr) {}
  Variant(Variant&& o) noexcept : v_(o.v_) { o.v_ = nullptr; }
  Variant& operator=(Variant o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  ~Variant() {
    if (v_ != nullptr) g_variant_unref(v_);
  }
  GVariant* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }
  // The child at `index` of a tuple or array.
  Variant child(std::size_t index) const { return Variant(g_variant_get_child_value(v_, index)); }
  // The value under `key` of an a{sv} dictionary, unboxed; empty when absent.
  Variant lookup(const char* key) const {
    return Variant(g_variant_lookup_value(v_, key, nullptr));
  }

 private:
  explicit Variant(GVariant* v) : v_(v) {}
  GVariant* v_ = nullptr;
};

// A method's reply with the file descriptors that came with it (closed with the reply).
struct FdReply {
  Variant value;
  std::vector<int> fds;  // owned: closed by the destructor unless taken (set to -1)
  FdReply() = default;
  FdReply(FdReply&& o) noexcept : value(std::move(o.value)), fds(std::move(o.fds)) {
    o.fds.clear();
  }
  FdReply& operator=(FdReply&&) = delete;
  ~FdReply();
};

// One D-Bus signal as delivered to a handler.
struct Signal {
  std::string sender, path, interface, member;
  Variant parameters;  // a tuple
};

class DbusConnection {
 public:
  using SignalHandler = std::function<void(const Signal&)>;

  // The session bus this process's environment names: DBUS_SESSION_BUS_ADDRESS, or the user's
  // bus socket under XDG_RUNTIME_DIR. Never a bus started on demand.
  static std::string session_bus_address();

  // Connects to the bus at `address` (empty: `session_bus_address()`) within `bound`. Error:
  // the reason, in Portuguese as the log shows it.
  static Result<std::shared_ptr<DbusConnection>, std::string> open(const std::string& address,
                                                                   std::chrono::milliseconds bound);

  ~DbusConnection();
  DbusConnection(const DbusConnection&) = delete;
  DbusConnection& operator=(const DbusConnection&) = delete;

  // Calls a method and waits at most `bound` for the reply, which must have the type
  // `reply_type` (null: any). `args` is a tuple; a floating one is consumed. Error: the D-Bus
  // error's text ("<method>: <message>").
  Result<Variant, std::string> call(const char* destination, const char* path,
                                    const char* interface, const char* method, GVariant* args,
                                    const char* reply_type, std::chrono::milliseconds bound);
  // The same, for methods that answer with file descriptors.
  Result<FdReply, std::string> call_with_fds(const char* destination, const char* path,
                                             const char* interface, const char* method,
                                             GVariant* args, const char* reply_type,
                                             std::chrono::milliseconds bound);
  // org.freedesktop.DBus.Properties.Get, unboxed.
  Result<Variant, std::string> get_property(const char* destination, const char* path,
                                            const char* interface, const char* name,
                                            std::chrono::milliseconds bound);
  // Whether some connection owns the well-known `name` now.
  bool has_owner(const char* name, std::chrono::milliseconds bound);
  // This connection's unique name (":1.42").
  std::string unique_name() const;

  // Delivers matching signals (a null filter matches everything) to `handler` on the signal
  // thread, until `unsubscribe`. Returns the subscription's id.
  unsigned subscribe(const char* sender, const char* interface, const char* member,
                     const char* path, SignalHandler handler);
  // After it returns, the handler is never called again.
  void unsubscribe(unsigned id);

  // Called once, on the signal thread, when the bus connection is lost. Set it before the
  // connection may close; the handler is never called after destruction began.
  void set_on_closed(std::function<void()> on_closed);
  bool is_closed() const;
  // Closes the connection now: the peers see this side vanish (a compositor then ends the
  // sessions made through it), later calls fail and `on_closed` fires.
  void close();

  // Runs `fn` on the signal thread and waits for it to finish.
  void run_on_signal_thread(const std::function<void()>& fn);

 private:
  struct Impl;
  explicit DbusConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondix::capture::wayland
