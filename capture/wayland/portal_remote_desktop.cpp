// The desktop portal's remote-desktop session: every step is a request whose answer comes as the
// Request object's Response signal; the start's answer waits for the person at this computer.
#include "capture/wayland/portal_remote_desktop.h"

#include "core/base/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace ondix::capture::wayland {

namespace {

spdlog::logger& portal_remote_desktop_log() {
  return ondix::log::get("ondix_capture::wayland::portal");
}

// The portal answers property reads and method calls on this one object. Each request and each
// session has a path of its own, where its Close call goes and its signals come from.
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kPortalRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kPortalRequest = "org.freedesktop.portal.Request";
constexpr const char* kPortalSession = "org.freedesktop.portal.Session";
// Followed by the sender part and the token: unique name ":1.42" with token "ondix7_1" gives
// ".../request/1_42/ondix7_1".
constexpr const char* kPortalRequestPrefix = "/org/freedesktop/portal/desktop/request/";
// ScreenCast source types, cursor modes, RemoteDesktop device types, persist modes.
constexpr std::uint32_t kPortalSourceMonitor = 1;
constexpr std::uint32_t kPortalCursorEmbedded = 2, kPortalCursorMetadata = 4;
// Bits, not an enumeration: a portal that grants both devices answers 3.
constexpr std::uint32_t kPortalKeyboard = 1, kPortalPointer = 2;
constexpr std::uint32_t kPortalPersistUntilRevoked = 2;
// The Response codes: the person cancelled; the request ended another way.
constexpr std::uint32_t kPortalResponseOk = 0, kPortalResponseCancelled = 1;
constexpr const char* kPortalClosedText = "sessão de área de trabalho remota encerrada pelo portal";

// A request's answer, or why none came.
struct PortalAnswer {
  // `code` and `results` hold something only when the kind is Answered.
  enum class Kind { Answered, TimedOut, Closed } kind = Kind::Closed;
  std::uint32_t code = 0;
  Variant results;  // a{sv}
};

// Takes the fallback for a missing value and for one of another type, since `g_variant_get_uint32`
// must only be given a uint32.
std::uint32_t portal_uint(const Variant& v, std::uint32_t fallback) {
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32)) return fallback;
  return g_variant_get_uint32(v.get());
}

// `open()` must succeed before the session is of use: it runs the portal's steps on the caller's
// thread and blocks in `request()` until the signal handlers set up by `watch()` store an answer
// or mark the session closed. The input methods then go through `notify()`. The handlers hold a
// bare `this`, so the object must not move and must unsubscribe them before its members go.
class PortalSession final : public RemoteDesktopSession {
 public:
  PortalSession(std::shared_ptr<DbusConnection> bus, RemoteDesktopOptions options)
      : bus_(std::move(bus)), options_(std::move(options)) {}

  ~PortalSession() override {
    // The subscriptions go first, as their handlers use `mutex_`, `responses_` and `cv_` of this
    // object.
    for (unsigned id : subscriptions_) bus_->unsubscribe(id);
    // Read before `drop_session()`, which clears the path, so that the end is logged only for a
    // session that was created.
    const bool had_session = !session_path_.empty();
    drop_session();
    if (had_session)
      portal_remote_desktop_log().info("sessão de área de trabalho remota do portal encerrada");
  }

  Result<void, CaptureError> open() {
    // The first read may start the portal on demand; a bus where nothing offers it fails here.
    auto sc_version = bus_->get_property(kPortalName, kPortalPath, kPortalScreenCast, "version",
                                         kPortalStartBound);
    // Fatal even when RemoteDesktop is there: that kind of session also takes its picture from
    // ScreenCast's SelectSources and OpenPipeWireRemote.
    if (!sc_version)
      return err(CaptureError::os("o portal não oferece captura de tela (" +
                                  std::string(kPortalScreenCast) + "): " + sc_version.error()));
    const std::uint32_t screen_cast_version = portal_uint(*sc_version, 0);
    auto rd_version =
        bus_->get_property(kPortalName, kPortalPath, kPortalRemoteDesktop, "version", kCallBound);
    // Whether the property can be read decides the kind of session. A version of an unexpected
    // type still counts as an offer, with version 0 and so no persistence.
    remote_desktop_ = rd_version.ok();
    const std::uint32_t remote_desktop_version = rd_version ? portal_uint(*rd_version, 0) : 0;
    if (!remote_desktop_)
      portal_remote_desktop_log().warn(
          "o portal não oferece controle remoto: sessão só de imagem error={}", rd_version.error());

    // Signals carry the sender's unique name, so the subscriptions filter by the owner's unique
    // name and not by the well-known one.
    auto owner = bus_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "GetNameOwner", g_variant_new("(s)", kPortalName), "(s)", kCallBound);
    if (!owner) return err(CaptureError::os(owner.error()));
    owner_ = g_variant_get_string(owner->child(0).get(), nullptr);
    // Request paths spell the caller's unique name without its ':' and with '_' for '.'.
    sender_part_ = bus_->unique_name();
    // ":1.42" becomes "1.42" here and "1_42" after the replacement below.
    if (!sender_part_.empty() && sender_part_[0] == ':') sender_part_.erase(0, 1);
    std::replace(sender_part_.begin(), sender_part_.end(), '.', '_');
    // Must come after `owner_` is set, as the handlers are filtered by it and compare against it.
    watch();

    if (remote_desktop_) {
      auto r = start_session(screen_cast_version, remote_desktop_version);
      // Only an `Os` error with portal and bus still present goes on to the second try. A person
      // who cancelled or never answered gives `PermissionDenied` and is returned here, so they are
      // not shown a second dialog.
      if (r || r.error().kind != CaptureError::Kind::Os || portal_left_ || bus_->is_closed())
        return r;
      // The portal offers RemoteDesktop through a backend that cannot serve it here (GNOME's,
      // outside a mutter session, answers 2 to CreateSession) while its ScreenCast works: the
      // picture alone is still worth a session.
      portal_remote_desktop_log().warn(
          "o portal recusou o controle remoto: sessão só de imagem error={}", r.error().message());
      // Must run before `closed_` is reset: it reads that flag to avoid a Close call on a session
      // the portal has already ended. It also clears the path, streams and grant that the second
      // try fills again.
      drop_session();
      remote_desktop_ = false;
      // Left set, it would end the wait in the next `request()` at once.
      closed_ = false;  // that session's end, not the portal's
    }
    return start_session(screen_cast_version, remote_desktop_version);
  }

  // One session of the kind `remote_desktop_` says, from CreateSession to the PipeWire remote.
  Result<void, CaptureError> start_session(std::uint32_t screen_cast_version,
                                           std::uint32_t remote_desktop_version) {
    // CreateSession and Start go to the interface that owns the session; SelectSources and
    // OpenPipeWireRemote go to ScreenCast for both kinds.
    const char* session_iface = remote_desktop_ ? kPortalRemoteDesktop : kPortalScreenCast;
    {
      // The same token goes into the options and to `request()`, which derives the expected
      // request path from it.
      const std::string token = next_token();
      GVariantBuilder o;
      g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&o, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&o, "{sv}", "session_handle_token",
                            g_variant_new_string(next_token().c_str()));
      // `g_variant_new` ends the builder it is given, so `o` needs no clearing and must not be
      // used again; each step has a builder of its own.
      auto r = request(session_iface, "CreateSession", token, g_variant_new("(a{sv})", &o));
      if (!r) return err(std::move(r).error());
      const gchar* handle = nullptr;
      // "&s" borrows the string from `r`, so it is copied into `session_path_` while `r` is alive.
      // A missing entry or one of another type fails the lookup.
      if (!g_variant_lookup(r->get(), "session_handle", "&s", &handle))
        return err(CaptureError::os("CreateSession: o portal não deu a sessão"));
      session_path_ = handle;
    }
    // Bound to this session's path and kept apart from `subscriptions_`, so that `drop_session()`
    // can end it alone while the portal-wide handlers stay for a second try.
    session_closed_ =
        bus_->subscribe(owner_.c_str(), kPortalSession, "Closed", session_path_.c_str(),
                        [this](const Signal&) { mark_closed("o portal encerrou a sessão"); });

    // A token of another shape would make the portal refuse the whole call.
    const bool have_token = !options_.restore_token.empty() &&
                            g_uuid_string_is_valid(options_.restore_token.c_str()) != FALSE;
    // The version that counts is that of the interface taking the option. With RemoteDesktop 1 and
    // ScreenCast 5, a remote-desktop session does not persist but a picture-only one does.
    const bool persist = remote_desktop_ ? remote_desktop_version >= 2 : screen_cast_version >= 4;

    if (remote_desktop_) {
      auto available = bus_->get_property(kPortalName, kPortalPath, kPortalRemoteDesktop,
                                          "AvailableDeviceTypes", kCallBound);
      // Asks only for what the portal has: an answer of 1 leaves the keyboard alone. If the
      // property cannot be read, all bits are assumed and both are asked for (3).
      const std::uint32_t types =
          (kPortalKeyboard | kPortalPointer) & (available ? portal_uint(*available, 0) : ~0u);
      const std::string token = next_token();
      GVariantBuilder o;
      g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&o, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&o, "{sv}", "types", g_variant_new_uint32(types));
      if (persist) add_persistence(o, have_token);
      auto r = request(kPortalRemoteDesktop, "SelectDevices", token,
                       g_variant_new("(oa{sv})", session_path_.c_str(), &o));
      if (!r) return err(std::move(r).error());
    }

    bool embedded = false;
    {
      auto modes = bus_->get_property(kPortalName, kPortalPath, kPortalScreenCast,
                                      "AvailableCursorModes", kCallBound);
      // An unreadable property counts as no known mode: the option is then left out and the
      // portal's default applies.
      const std::uint32_t available = modes ? portal_uint(*modes, 0) : 0;
      const std::string token = next_token();
      GVariantBuilder o;
      g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&o, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&o, "{sv}", "types", g_variant_new_uint32(kPortalSourceMonitor));
      // The person may pick several monitors, so Start can answer with more than one stream.
      g_variant_builder_add(&o, "{sv}", "multiple", g_variant_new_boolean(TRUE));
      // Metadata is preferred as it keeps the pointer out of the picture. Modes 7 choose 4; modes
      // 3 choose 2 and mark the streams as having the cursor drawn in; modes 1 choose neither.
      if ((available & kPortalCursorMetadata) != 0) {
        g_variant_builder_add(&o, "{sv}", "cursor_mode",
                              g_variant_new_uint32(kPortalCursorMetadata));
      } else if ((available & kPortalCursorEmbedded) != 0) {
        g_variant_builder_add(&o, "{sv}", "cursor_mode",
                              g_variant_new_uint32(kPortalCursorEmbedded));
        embedded = true;
      }
      // The portal refuses persistence on a remote-desktop session's sources ("Remote desktop
      // sessions cannot persist"): there it belongs to SelectDevices.
      if (persist && !remote_desktop_) add_persistence(o, have_token);
      auto r = request(kPortalScreenCast, "SelectSources", token,
                       g_variant_new("(oa{sv})", session_path_.c_str(), &o));
      if (!r) return err(std::move(r).error());
    }

    {
      const std::string token = next_token();
      GVariantBuilder o;
      g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&o, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      portal_remote_desktop_log().info("pedindo ao portal o compartilhamento da tela controle={}",
                                       remote_desktop_);
      // The empty string is the parent window: the dialog belongs to no window of this program.
      auto r = request(session_iface, "Start", token,
                       g_variant_new("(osa{sv})", session_path_.c_str(), "", &o));
      if (!r) return err(std::move(r).error());
      // A picture-only session has no devices in its answer, so `grant_` keeps its default. With
      // devices = 2 the pointer is granted and the keyboard is not.
      if (auto v = r->lookup("devices"); v) {
        const std::uint32_t devices = portal_uint(v, 0);
        grant_.keyboard = (devices & kPortalKeyboard) != 0;
        grant_.pointer = (devices & kPortalPointer) != 0;
      }
      if (auto v = r->lookup("streams"); v) read_streams(v, embedded);
      // The callback runs on the thread that called `open()`, before the PipeWire remote is asked
      // for; a failure after this point still leaves the new token stored.
      if (auto v = r->lookup("restore_token"); v && persist && options_.store_restore_token) {
        if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING))
          options_.store_restore_token(g_variant_get_string(v.get(), nullptr));
      }
    }
    // Reached when the entry is missing, has another type or is an empty array.
    if (streams_.empty()) return err(CaptureError::os("Start: o portal não deu nenhum monitor"));

    GVariantBuilder o;
    g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
    auto fd = bus_->call_with_fds(kPortalName, kPortalPath, kPortalScreenCast, "OpenPipeWireRemote",
                                  g_variant_new("(oa{sv})", session_path_.c_str(), &o), "(h)",
                                  kCallBound);
    if (!fd) return err(CaptureError::os(fd.error()));
    // "h" carries an index into the descriptors sent along with the message, not a descriptor:
    // with one attached, the answer is 0. It comes from the other side, so it is checked against
    // the list before use.
    gint32 index = -1;
    g_variant_get(fd->value.get(), "(h)", &index);
    if (index < 0 || static_cast<std::size_t>(index) >= fd->fds.size())
      return err(CaptureError::os("OpenPipeWireRemote: descritor ausente na resposta"));
    pipewire_fd_ = fd->fds[static_cast<std::size_t>(index)];
    // The descriptor now belongs to `pipewire_fd_`, and `drop_session()` closes it. Emptying the
    // slot leaves it with a single owner.
    fd->fds[static_cast<std::size_t>(index)] = -1;

    portal_remote_desktop_log().info(
        "sessão de área de trabalho remota do portal iniciada monitores={} ponteiro={} teclado={} "
        "cursor_na_imagem={}",
        streams_.size(), grant_.pointer, grant_.keyboard, embedded);
    return {};
  }

  const std::vector<CompositorStream>& streams() const override { return streams_; }
  // Still owned by the session, which closes it when it ends; -1 until `open()` has received one.
  int pipewire_fd() const override { return pipewire_fd_; }
  InputGrant input_grant() const override { return grant_; }
  std::string_view kind() const override { return "portal"; }

  // The stream's node tells the portal which monitor `x` and `y` refer to, so `stream` must be one
  // of this session's.
  Result<void, std::string> pointer_motion_absolute(const CompositorStream& stream, double x,
                                                    double y) override {
    // Refused here without a bus call; the other input methods check their device the same way.
    if (!grant_.pointer) return not_granted("NotifyPointerMotionAbsolute");
    return notify("NotifyPointerMotionAbsolute", [&](GVariantBuilder* o) {
      return g_variant_new("(oa{sv}udd)", session_path_.c_str(), o, stream.node, x, y);
    });
  }
  Result<void, std::string> pointer_button(std::uint32_t evdev_button, bool pressed) override {
    if (!grant_.pointer) return not_granted("NotifyPointerButton");
    return notify("NotifyPointerButton", [&](GVariantBuilder* o) {
      // The portal takes the button as a signed integer, hence the cast, and the state as 1 for
      // pressed and 0 for released. GVariant reads these as varargs, so each argument's type must
      // match the format string exactly.
      return g_variant_new("(oa{sv}iu)", session_path_.c_str(), o,
                           static_cast<gint32>(evdev_button), pressed ? 1u : 0u);
    });
  }
  Result<void, std::string> pointer_axis_discrete(bool horizontal, std::int32_t steps) override {
    if (!grant_.pointer) return not_granted("NotifyPointerAxisDiscrete");
    // The portal's axes: 0 vertical, 1 horizontal.
    return notify("NotifyPointerAxisDiscrete", [&](GVariantBuilder* o) {
      // The sign of `steps` is passed on unchanged.
      return g_variant_new("(oa{sv}ui)", session_path_.c_str(), o, horizontal ? 1u : 0u, steps);
    });
  }
  Result<void, std::string> keyboard_keycode(std::uint32_t evdev, bool pressed) override {
    if (!grant_.keyboard) return not_granted("NotifyKeyboardKeycode");
    return notify("NotifyKeyboardKeycode", [&](GVariantBuilder* o) {
      // The evdev code goes out as it is, without the offset of 8 that X keycodes have.
      return g_variant_new("(oa{sv}iu)", session_path_.c_str(), o, static_cast<gint32>(evdev),
                           pressed ? 1u : 0u);
    });
  }

  // Follows from the methods below: each fails at once without using the bus.
  bool has_clipboard() const override { return false; }
  Result<void, std::string> set_selection_text() override { return no_clipboard(); }
  Result<std::optional<std::string>, std::string> read_selection_text(std::size_t) override {
    return err(std::string("o portal não oferece a área de transferência"));
  }
  Result<std::optional<std::string>, std::string> read_selection(const std::string&,
                                                                 std::size_t) override {
    return err(std::string("o portal não oferece a área de transferência"));
  }
  // The handlers are dropped and none is ever called.
  void set_selection_handlers(SelectionHandlers) override {}
  Result<void, std::string> write_selection_text(std::uint32_t, const std::string&) override {
    return no_clipboard();
  }

  // True when the session or the portal ended, and also when the connection itself is gone, which
  // sets no flag here.
  bool closed() const override { return closed_ || bus_->is_closed(); }

 private:
  // Ends the session made so far on the portal (unless it ended it) and forgets it.
  void drop_session() {
    // Unsubscribed before the Close call below, so that our own closing is not reported as the
    // portal's. The exchange with 0 lets this method run twice, once before the second try and
    // again in the destructor.
    if (session_closed_ != 0) bus_->unsubscribe(std::exchange(session_closed_, 0u));
    if (!session_path_.empty() && !closed()) {
      auto r = bus_->call(kPortalName, session_path_.c_str(), kPortalSession, "Close", nullptr,
                          nullptr, kCallBound);
      // Only logged: the local state is cleared whether or not the portal took the call.
      if (!r) portal_remote_desktop_log().debug("Session.Close falhou error={}", r.error());
    }
    session_path_.clear();
    streams_.clear();
    grant_ = {};
    if (pipewire_fd_ >= 0) ::close(std::exchange(pipewire_fd_, -1));
    // The Response handler writes the map under the same lock. Answers nobody collected belong to
    // the session that ends here.
    std::lock_guard lock(mutex_);
    responses_.clear();
  }

  std::string next_token() {
    // The counter keeps tokens distinct within this object and the random part between objects on
    // the same bus. Letters, digits and "_" are all that a D-Bus path element may contain.
    return "ondix" + std::to_string(g_random_int()) + "_" + std::to_string(++tokens_);
  }

  // Asks the portal to remember the person's choice until they revoke it, and hands it the
  // token of the last choice, which lets it skip the dialog.
  void add_persistence(GVariantBuilder& o, bool with_token) const {
    g_variant_builder_add(&o, "{sv}", "persist_mode",
                          g_variant_new_uint32(kPortalPersistUntilRevoked));
    if (with_token)
      g_variant_builder_add(&o, "{sv}", "restore_token",
                            g_variant_new_string(options_.restore_token.c_str()));
  }

  // Subscribed before the first request: a Response may come before the call's own reply.
  void watch() {
    // No path is given, so answers to every request arrive here and are stored by path;
    // `request()` picks out its own.
    subscriptions_.push_back(bus_->subscribe(
        owner_.c_str(), kPortalRequest, "Response", nullptr, [this](const Signal& s) {
          // `g_variant_get` requires the value to match its format, so a signal of another shape
          // is ignored.
          if (!g_variant_is_of_type(s.parameters.get(), G_VARIANT_TYPE("(ua{sv})"))) return;
          guint32 code = 0;
          GVariant* results = nullptr;
          // "@a{sv}" returns a new reference, which `Variant::take` below then owns.
          g_variant_get(s.parameters.get(), "(u@a{sv})", &code, &results);
          {
            std::lock_guard lock(mutex_);
            // Creates the entry if needed, even when nobody waits for it yet: an early answer
            // stays until `request()` looks for it.
            PortalAnswer& a = responses_[s.path];
            a.kind = PortalAnswer::Kind::Answered;
            a.code = code;
            a.results = Variant::take(results);
          }
          cv_.notify_all();
        }));
    // The portal going away ends every session it held.
    subscriptions_.push_back(bus_->subscribe(
        "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        [this](const Signal& s) {
          const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
          // The "&s" strings are borrowed from the signal and are valid only inside this handler.
          g_variant_get(s.parameters.get(), "(&s&s&s)", &name, &old_owner, &new_owner);
          // An empty new owner means the name was given up and nobody took it over. With `owner_`
          // ":1.9", the change (":1.9", ":1.9", "") ends the session, while one that names a new
          // owner does not.
          if (owner_ == old_owner && new_owner[0] == '\0') {
            // Set before `mark_closed()` wakes the thread in `open()`, which then reads it to
            // decide against a second try.
            portal_left_ = true;
            mark_closed("o portal saiu");
          }
        }));
  }

  void mark_closed(const char* why) {
    {
      std::lock_guard lock(mutex_);
      // The first reason wins, and later calls neither log nor notify. Although the flag is
      // atomic, it is set under the lock: otherwise a waiter could test it, miss the change and
      // sleep through the notification.
      if (closed_.exchange(true)) return;
    }
    portal_remote_desktop_log().warn("sessão do portal encerrada motivo={}", why);
    cv_.notify_all();
  }

  // Calls a method that answers through a Request and waits for that answer: the start, which
  // waits for the person, at most the dialog bound; the steps before it, which ask nobody, at
  // least `kCallBound` however short the dialog bound is. Error: `Os` for a failed call or
  // answer code 2, `PermissionDenied` for a cancelled or unanswered one.
  Result<Variant, CaptureError> request(const char* interface, const char* method,
                                        const std::string& token, GVariant* args) {
    const bool dialog = std::string_view(method) == "Start";
    // With a dialog bound shorter than `kCallBound`, Start gives up after the short one while
    // CreateSession still gets the full `kCallBound`.
    const auto bound = dialog
                           ? options_.dialog_bound
                           : std::max<std::chrono::milliseconds>(options_.dialog_bound, kCallBound);
    // The path expected from the token; the wait below goes by the path the portal returned.
    const std::string predicted = kPortalRequestPrefix + sender_part_ + "/" + token;
    auto handle = bus_->call(kPortalName, kPortalPath, interface, method, args, "(o)", kCallBound);
    if (!handle) return err(CaptureError::os(handle.error()));
    const std::string path = g_variant_get_string(handle->child(0).get(), nullptr);
    PortalAnswer answer;
    {
      std::unique_lock lock(mutex_);
      // `done` is the predicate's value at the end of the wait: false means that time ran out with
      // neither an answer nor a closing. The lock is not held during the bus call above, so the
      // handler can store an answer meanwhile.
      const bool done =
          cv_.wait_for(lock, bound, [&] { return closed_ || responses_.count(path) != 0; });
      // The map is looked at before `done`, so an answer that arrived together with the closing
      // still counts.
      if (auto it = responses_.find(path); it != responses_.end()) {
        answer = std::move(it->second);
        responses_.erase(it);
      } else {
        answer.kind = done ? PortalAnswer::Kind::Closed : PortalAnswer::Kind::TimedOut;
      }
      // Drops an answer filed under the expected path when the portal chose another; erasing an
      // absent key does nothing.
      if (path != predicted) responses_.erase(predicted);
    }
    switch (answer.kind) {
      case PortalAnswer::Kind::Closed:
        return err(CaptureError::os(std::string(method) + ": " + kPortalClosedText));
      case PortalAnswer::Kind::TimedOut: {
        // Withdrawn, so that no dialog stays on the screen for a session that gave up.
        auto r = bus_->call(kPortalName, path.c_str(), kPortalRequest, "Close", nullptr, nullptr,
                            kCallBound);
        if (!r) portal_remote_desktop_log().debug("Request.Close falhou error={}", r.error());
        portal_remote_desktop_log().warn(
            "o portal não respondeu a tempo: ninguém aceitou o compartilhamento etapa={} "
            "limite_ms={}",
            method, bound.count());
        // Not an `Os` error, so `open()` stops here and does not ask the person again for the
        // picture alone.
        return err(CaptureError::permission_denied());
      }
      case PortalAnswer::Kind::Answered:
        break;
    }
    if (answer.code == kPortalResponseCancelled) {
      portal_remote_desktop_log().warn("compartilhamento da tela recusado no diálogo etapa={}",
                                       method);
      return err(CaptureError::permission_denied());
    }
    // Any other code, such as 2, becomes an `Os` error, which lets `open()` try once more without
    // remote control.
    if (answer.code != kPortalResponseOk)
      return err(CaptureError::os(std::string(method) + ": o portal encerrou o pedido (resposta " +
                                  std::to_string(answer.code) + ")"));
    // The move is written out because a member of a local object is not moved from implicitly on
    // return.
    return std::move(answer.results);
  }

  // Appends in the portal's order. A value of another type adds nothing, which `start_session()`
  // then reports as no monitor.
  void read_streams(const Variant& streams, bool embedded) {
    // a(ua{sv}): node, properties (position (ii), size (ii), source_type u, …)
    if (!g_variant_is_of_type(streams.get(), G_VARIANT_TYPE("a(ua{sv})"))) return;
    const gsize n = g_variant_n_children(streams.get());
    for (gsize i = 0; i < n; ++i) {
      Variant entry = streams.child(i);
      CompositorStream s;
      // The position in the list is the id, kept within 0 to 255.
      s.id = DisplayId{static_cast<std::uint32_t>(i % 256)};
      g_variant_get_child(entry.get(), 0, "u", &s.node);
      Variant props = entry.child(1);
      // The properties are optional: without a position or size of the expected type, the stream's
      // defaults stay.
      if (Variant pos = props.lookup("position");
          pos && g_variant_is_of_type(pos.get(), G_VARIANT_TYPE("(ii)")))
        g_variant_get(pos.get(), "(ii)", &s.x, &s.y);
      if (Variant size = props.lookup("size");
          size && g_variant_is_of_type(size.get(), G_VARIANT_TYPE("(ii)"))) {
        gint32 w = 0, h = 0;
        g_variant_get(size.get(), "(ii)", &w, &h);
        // The portal sends signed sizes: -1 becomes 0 here, where the cast alone would give
        // 4294967295.
        s.width = static_cast<std::uint32_t>(std::max(w, 0));
        s.height = static_cast<std::uint32_t>(std::max(h, 0));
      }
      // The portal does not say which monitor is the primary one: the first stands for it.
      s.primary = i == 0;
      s.cursor_embedded = embedded;
      portal_remote_desktop_log().info(
          "fluxo do portal pronto display={} nó={} largura={} altura={}", s.id, s.node, s.width,
          s.height);
      streams_.push_back(std::move(s));
    }
  }

  // Sends one input event. `build` receives an empty options builder and must use it in the tuple
  // it returns, which ends the builder. The device grant is checked by the callers, not here.
  template <class Build>
  Result<void, std::string> notify(const char* method, Build build) {
    // Checked before anything is built, so that no arguments are made that no call takes.
    if (closed()) return err(std::string(method) + ": " + kPortalClosedText);
    GVariantBuilder o;
    g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
    GVariant* args = build(&o);
    // Held until the portal replies or `kCallBound` passes, so events from several threads go out
    // one at a time and a slow reply delays the next one.
    std::lock_guard lock(call_mutex_);
    auto r = bus_->call(kPortalName, kPortalPath, kPortalRemoteDesktop, method, args, nullptr,
                        kCallBound);
    if (!r) return err(std::move(r).error());
    return {};
  }

  static Result<void, std::string> not_granted(const char* method) {
    return err(std::string(method) + ": o portal não concedeu este dispositivo");
  }
  static Result<void, std::string> no_clipboard() {
    return err(std::string("o portal não oferece a área de transferência"));
  }

  std::shared_ptr<DbusConnection> bus_;
  RemoteDesktopOptions options_;
  std::string owner_;            // the portal's unique name
  std::string sender_part_;      // this connection's unique name as request paths spell it
  std::string session_path_;     // set by open()
  bool remote_desktop_ = false;  // a RemoteDesktop session; otherwise ScreenCast only
  std::vector<CompositorStream> streams_;
  InputGrant grant_;
  int pipewire_fd_ = -1;
  // The two made by `watch()`; they outlive `drop_session()` and serve the second try as well.
  std::vector<unsigned> subscriptions_;
  unsigned session_closed_ = 0;  // the subscription to the session's Closed
  // Not reset between the two tries, so no token comes back. Only the thread in `open()` uses it,
  // hence no lock.
  unsigned tokens_ = 0;
  std::atomic<bool> closed_{false};
  // Unlike `closed_`, never reset: once the portal has left, there is nothing to try again.
  std::atomic<bool> portal_left_{false};
  std::mutex call_mutex_;  // serializes input calls
  // Guards `responses_` and goes with `cv_`. It is separate from `call_mutex_`, which is held
  // during a bus call; the signal handlers need this one and must not wait for that.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, PortalAnswer> responses_;  // under mutex_, by request path
};

}  // namespace

Result<SharedRemoteDesktop, CaptureError> open_portal_remote_desktop(
    std::shared_ptr<DbusConnection> bus, const RemoteDesktopOptions& options) {
  // On the heap before `open()` runs, because the signal handlers keep the object's address.
  auto session = std::make_shared<PortalSession>(std::move(bus), options);
  if (auto r = session->open(); !r) {
    portal_remote_desktop_log().warn(
        "sessão de área de trabalho remota do portal recusada error={}", r.error().message());
    // Returning drops the only share, and the destructor then closes whatever part of the session
    // was made on the portal.
    return err(std::move(r).error());
  }
  return SharedRemoteDesktop(std::move(session));
}

}  // namespace ondix::capture::wayland
