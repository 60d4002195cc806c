// Mutter's remote-desktop session: org.gnome.Mutter.RemoteDesktop for input and the selection,
// with an org.gnome.Mutter.ScreenCast session tied to it for the monitors' streams.
#include "capture/wayland/mutter_remote_desktop.h"

#include "capture/wayland/portal_remote_desktop.h"
#include "core/base/log.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace ondix::capture::wayland {

namespace {

spdlog::logger& mutter_remote_desktop_log() {
  return ondix::log::get("ondix_capture::wayland::mutter");
}

constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRemoteDesktopIface = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRdSessionIface = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScreenCastName = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScreenCastIface = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScSessionIface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kStreamIface = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kDisplayConfigIface = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
// RecordMonitor's "cursor-mode": the pointer travels as stream metadata, never in the pixels.
constexpr std::uint32_t kCursorModeMetadata = 2;
// The text types offered and looked for, best first.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                      "STRING", "TEXT"};
constexpr const char* kClosedText = "sessão de área de trabalho remota encerrada pelo compositor";

bool is_text_type(const std::string& mime) {
  return std::any_of(std::begin(kTextTypes), std::end(kTextTypes),
                     [&](const char* t) { return mime == t; });
}

// A string array, bare or (as mutter's SelectionOwnerChanged sends "mime-types") in a tuple.
std::vector<std::string> strings_of(Variant v) {
  std::vector<std::string> out;
  if (v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE("(as)"))) v = v.child(0);
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING_ARRAY)) return out;
  const gsize n = g_variant_n_children(v.get());
  for (gsize i = 0; i < n; ++i) {
    Variant s = v.child(i);
    out.emplace_back(g_variant_get_string(s.get(), nullptr));
  }
  return out;
}

std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now()));
}

// One active monitor as DisplayConfig lists it.
struct MonitorInfo {
  std::string connector;
  bool primary = false;
  double scale = 1.0;
};

// GetCurrentState's reply: (u serial, a((ssss)a(siiddada{sv})a{sv}) monitors,
// a(iiduba(ssss)a{sv}) logical monitors, a{sv} properties).
constexpr const char* kCurrentStateType =
    "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})";

// The monitors that show part of the desktop, in GetCurrentState's order, asked of mutter's own
// connection `mutter` (its unique name): mutter lets another program take over the
// DisplayConfig name, and a reply of another shape is the caller's error.
Result<std::vector<MonitorInfo>, std::string> active_monitors(DbusConnection& bus,
                                                              const std::string& mutter) {
  if (mutter.empty())
    return err(std::string("GetCurrentState: ") + kMutterRemoteDesktopName + " sem dono");
  auto state = bus.call(mutter.c_str(), kDisplayConfigPath, kDisplayConfigIface, "GetCurrentState",
                        nullptr, kCurrentStateType, RemoteDesktopSession::kCallBound);
  if (!state) return err(std::move(state).error());
  std::map<std::string, MonitorInfo> in_use;
  Variant logical = state->child(2);
  for (gsize i = 0; i < g_variant_n_children(logical.get()); ++i) {
    Variant lm = logical.child(i);
    gboolean primary = FALSE;
    gdouble scale = 1.0;
    g_variant_get_child(lm.get(), 2, "d", &scale);
    g_variant_get_child(lm.get(), 4, "b", &primary);
    Variant specs = lm.child(5);
    for (gsize j = 0; j < g_variant_n_children(specs.get()); ++j) {
      const gchar* connector = nullptr;
      g_variant_get_child(specs.get(), j, "(&s&s&s&s)", &connector, nullptr, nullptr, nullptr);
      in_use[connector] = {connector, primary != FALSE, scale > 0 ? scale : 1.0};
    }
  }
  std::vector<MonitorInfo> out;
  Variant monitors = state->child(1);
  for (gsize i = 0; i < g_variant_n_children(monitors.get()); ++i) {
    Variant monitor_id = monitors.child(i).child(0);
    const gchar* connector = nullptr;
    g_variant_get_child(monitor_id.get(), 0, "&s", &connector);
    if (auto it = in_use.find(connector); it != in_use.end()) out.push_back(it->second);
  }
  return out;
}

class MutterSession final : public RemoteDesktopSession {
 public:
  explicit MutterSession(std::shared_ptr<DbusConnection> bus) : bus_(std::move(bus)) {}

  ~MutterSession() override {
    for (unsigned id : subscriptions_) bus_->unsubscribe(id);
    if (started_ && !closed_) {
      auto r = call(kRdSessionIface, "Stop", nullptr);
      if (!r) mutter_remote_desktop_log().debug("Stop falhou error={}", r.error());
    }
    mutter_remote_desktop_log().info("sessão de área de trabalho remota encerrada");
  }

  Result<void, CaptureError> open() {
    const auto bound = kCallBound;
    owner_ = owner_of(kRemoteDesktopIface);
    auto monitors = active_monitors(*bus_, owner_);
    if (!monitors) return err(CaptureError::os(monitors.error()));
    if (monitors->empty())
      return err(CaptureError::os("GetCurrentState: o compositor não tem monitor ativo"));

    auto rd = bus_->call(kRemoteDesktopIface, kRemoteDesktopPath, kRemoteDesktopIface,
                         "CreateSession", nullptr, "(o)", bound);
    if (!rd) return err(CaptureError::os(rd.error()));
    rd_path_ = g_variant_get_string(rd->child(0).get(), nullptr);
    watch(rd_path_.c_str(), kRdSessionIface);
    auto id = bus_->get_property(kRemoteDesktopIface, rd_path_.c_str(), kRdSessionIface,
                                 "SessionId", bound);
    if (!id) return err(CaptureError::os(id.error()));

    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "remote-desktop-session-id",
                          g_variant_new_string(g_variant_get_string(id->get(), nullptr)));
    auto sc = bus_->call(kScreenCastName, kScreenCastPath, kScreenCastIface, "CreateSession",
                         g_variant_new("(a{sv})", &props), "(o)", bound);
    if (!sc) return err(CaptureError::os(sc.error()));
    sc_path_ = g_variant_get_string(sc->child(0).get(), nullptr);
    watch(sc_path_.c_str(), kScSessionIface);

    for (std::size_t i = 0; i < monitors->size(); ++i) {
      const MonitorInfo& m = (*monitors)[i];
      GVariantBuilder opts;
      g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&opts, "{sv}", "cursor-mode",
                            g_variant_new_uint32(kCursorModeMetadata));
      auto stream = bus_->call(kScreenCastName, sc_path_.c_str(), kScSessionIface, "RecordMonitor",
                               g_variant_new("(sa{sv})", m.connector.c_str(), &opts), "(o)", bound);
      if (!stream) return err(CaptureError::os(stream.error()));
      CompositorStream s;
      s.id = DisplayId{static_cast<std::uint32_t>(i % 256)};
      s.name = m.connector;
      s.primary = m.primary;
      s.scale = m.scale;
      s.object_path = g_variant_get_string(stream->child(0).get(), nullptr);
      streams_.push_back(std::move(s));
      watch_stream(streams_.size() - 1);
    }

    if (auto r = call(kRdSessionIface, "Start", nullptr); !r)
      return err(CaptureError::os(r.error()));
    started_ = true;
    prime_devices();

    // Each stream's node comes by signal after the start.
    {
      std::unique_lock lock(mutex_);
      const bool all = nodes_cv_.wait_for(lock, bound, [&] {
        return closed_ || std::all_of(streams_.begin(), streams_.end(),
                                      [](const CompositorStream& s) { return s.node != 0; });
      });
      if (closed_) return err(CaptureError::os(kClosedText));
      if (!all)
        return err(CaptureError::os("PipeWireStreamAdded: o compositor não anunciou o fluxo"));
    }
    for (auto& s : streams_) {
      auto params = bus_->get_property(kScreenCastName, s.object_path.c_str(), kStreamIface,
                                       "Parameters", bound);
      if (!params) return err(CaptureError::os(params.error()));
      if (Variant pos = params->lookup("position"); pos)
        g_variant_get(pos.get(), "(ii)", &s.x, &s.y);
      if (Variant size = params->lookup("size"); size) {
        gint32 w = 0, h = 0;
        g_variant_get(size.get(), "(ii)", &w, &h);
        s.width = static_cast<std::uint32_t>(std::max(w, 0));
        s.height = static_cast<std::uint32_t>(std::max(h, 0));
      }
      mutter_remote_desktop_log().info(
          "fluxo do monitor pronto display={} conector={} nó={} largura={} altura={}", s.id, s.name,
          s.node, s.width, s.height);
    }

    GVariantBuilder clip;
    g_variant_builder_init(&clip, G_VARIANT_TYPE_VARDICT);
    if (auto r = call(kRdSessionIface, "EnableClipboard", g_variant_new("(a{sv})", &clip)); r) {
      clipboard_ = true;
    } else {
      mutter_remote_desktop_log().warn("área de transferência indisponível error={}", r.error());
    }
    mutter_remote_desktop_log().info("sessão de área de trabalho remota iniciada monitores={}",
                                     streams_.size());
    return {};
  }

  const std::vector<CompositorStream>& streams() const override { return streams_; }
  int pipewire_fd() const override { return -1; }
  InputGrant input_grant() const override { return {true, true}; }
  std::string_view kind() const override { return "mutter"; }

  Result<void, std::string> pointer_motion_absolute(const CompositorStream& stream, double x,
                                                    double y) override {
    return call(kRdSessionIface, "NotifyPointerMotionAbsolute",
                g_variant_new("(sdd)", stream.object_path.c_str(), x, y));
  }
  Result<void, std::string> pointer_button(std::uint32_t evdev_button, bool pressed) override {
    return call(kRdSessionIface, "NotifyPointerButton",
                g_variant_new("(ib)", static_cast<gint32>(evdev_button), pressed));
  }
  Result<void, std::string> pointer_axis_discrete(bool horizontal, std::int32_t steps) override {
    // Mutter's axes: 0 vertical, 1 horizontal. Its horizontal steps reach clients mirrored
    // (measured with mutter 43: +1 arrived as a step to the left), so they are sent negated.
    return call(kRdSessionIface, "NotifyPointerAxisDiscrete",
                g_variant_new("(ui)", horizontal ? 1u : 0u, horizontal ? -steps : steps));
  }
  Result<void, std::string> keyboard_keycode(std::uint32_t evdev, bool pressed) override {
    return call(kRdSessionIface, "NotifyKeyboardKeycode", g_variant_new("(ub)", evdev, pressed));
  }

  bool has_clipboard() const override { return clipboard_; }

  Result<void, std::string> set_selection_text() override {
    GVariantBuilder types;
    g_variant_builder_init(&types, G_VARIANT_TYPE_STRING_ARRAY);
    g_variant_builder_add(&types, "s", kTextTypes[0]);
    g_variant_builder_add(&types, "s", kTextTypes[2]);
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "mime-types", g_variant_builder_end(&types));
    return call(kRdSessionIface, "SetSelection", g_variant_new("(a{sv})", &opts));
  }

  Result<std::optional<std::string>, std::string> read_selection_text(std::size_t limit) override {
    std::optional<std::vector<std::string>> offered;
    {
      std::lock_guard lock(mutex_);
      if (offer_) offered = offer_->mime_types;
    }
    // Until the first owner change the offer is unknown: the best text type is asked for.
    std::string mime = kTextTypes[0];
    if (offered) {
      auto best = std::find_if(std::begin(kTextTypes), std::end(kTextTypes), [&](const char* t) {
        return std::find(offered->begin(), offered->end(), t) != offered->end();
      });
      if (best == std::end(kTextTypes)) return std::optional<std::string>{};
      mime = *best;
    }
    auto fd = selection_read(mime);
    if (!fd) {
      if (!offered && !closed_) return std::optional<std::string>{};
      return err(std::move(fd).error());
    }
    return read_bounded(*fd, limit);
  }

  Result<std::optional<std::string>, std::string> read_selection(const std::string& mime,
                                                                 std::size_t limit) override {
    {
      std::lock_guard lock(mutex_);
      if (!offer_ || std::find(offer_->mime_types.begin(), offer_->mime_types.end(), mime) ==
                         offer_->mime_types.end())
        return std::optional<std::string>{};
    }
    auto fd = selection_read(mime);
    if (!fd) return err(std::move(fd).error());
    return read_bounded(*fd, limit);
  }

  std::optional<SelectionOffer> selection_offer() override {
    if (!clipboard_ || closed()) return std::nullopt;
    // An announcement is handled on the signal thread; one that came before this call is queued
    // there ahead of this empty job.
    bus_->run_on_signal_thread([] {});
    std::lock_guard lock(mutex_);
    return offer_;
  }

  void set_selection_handlers(SelectionHandlers handlers) override {
    std::lock_guard lock(mutex_);
    handlers_ = std::move(handlers);
  }

  Result<void, std::string> write_selection_text(std::uint32_t serial,
                                                 const std::string& text) override {
    auto fd = call_fd("SelectionWrite", g_variant_new("(u)", serial));
    bool written = false;
    std::string failure;
    if (fd) {
      auto w = write_bounded(*fd, text);
      written = w.ok();
      if (!w) failure = std::move(w).error();
    } else {
      failure = std::move(fd).error();
    }
    auto done = call(kRdSessionIface, "SelectionWriteDone", g_variant_new("(ub)", serial, written));
    if (!written) return err(std::move(failure));
    return done;
  }

  bool closed() const override { return closed_ || bus_->is_closed(); }

 private:
  // Mutter makes the session's virtual devices at their first event, and a client that gets a
  // new device drops the events that come meanwhile (measured: the first key and the first
  // pointer move of a new session never arrived; once the devices are made, events that come
  // ~0.5 s later all do). A pointer move by nothing and a key without a symbol (KEY_UNKNOWN),
  // which no client sees, make both devices at the start, long before a person's first event.
  void prime_devices() {
    constexpr std::uint32_t kKeyUnknown = 240;
    auto r = call(kRdSessionIface, "NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0));
    if (r) r = keyboard_keycode(kKeyUnknown, true);
    if (r) r = keyboard_keycode(kKeyUnknown, false);
    if (!r)
      mutter_remote_desktop_log().debug("dispositivos virtuais não preparados error={}", r.error());
  }

  std::string owner_of(const char* name) {
    auto r = bus_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "GetNameOwner", g_variant_new("(s)", name), "(s)", kCallBound);
    return r ? g_variant_get_string(r->child(0).get(), nullptr) : std::string();
  }

  // Only mutter's own connection may speak for its objects.
  const char* sender() const { return owner_.empty() ? nullptr : owner_.c_str(); }

  void watch(const char* path, const char* interface) {
    subscriptions_.push_back(bus_->subscribe(sender(), interface, nullptr, path,
                                             [this](const Signal& s) { on_signal(s); }));
  }

  void watch_stream(std::size_t index) {
    const std::string path = streams_[index].object_path;
    subscriptions_.push_back(bus_->subscribe(sender(), kStreamIface, "PipeWireStreamAdded",
                                             path.c_str(), [this, index](const Signal& s) {
                                               guint32 node = 0;
                                               g_variant_get(s.parameters.get(), "(u)", &node);
                                               {
                                                 // Once known, a node stays: readers of streams()
                                                 // take no lock.
                                                 std::lock_guard lock(mutex_);
                                                 if (streams_[index].node == 0)
                                                   streams_[index].node = node;
                                               }
                                               nodes_cv_.notify_all();
                                             }));
  }

  void on_signal(const Signal& s) {
    if (s.member == "Closed") {
      if (!closed_.exchange(true))
        mutter_remote_desktop_log().warn("o compositor encerrou a sessão caminho={}", s.path);
      nodes_cv_.notify_all();
      return;
    }
    if (s.member == "SelectionOwnerChanged") {
      Variant opts = s.parameters.child(0);
      Variant own = opts.lookup("session-is-owner");
      const bool ours = own && g_variant_get_boolean(own.get()) != FALSE;
      // No "mime-types" at all: nobody owns the clipboard.
      Variant types_value = opts.lookup("mime-types");
      auto types = strings_of(types_value);
      const bool has_text = std::any_of(types.begin(), types.end(), is_text_type);
      std::function<void(bool)> handler;
      {
        std::lock_guard lock(mutex_);
        SelectionOffer next;
        next.serial = offer_ ? offer_->serial + 1 : 1;
        next.ours = ours;
        next.mime_types = std::move(types);
        // Mutter keeps a copy of the text of an owner that goes away and takes the clipboard
        // over with it at once, offering the text alone: an owner announced right after "no
        // owner" carries the content of the one before.
        if (types_value && no_owner_ && !ours) next.kept_from = last_owner_types_;
        if (types_value) {
          last_owner_types_ = next.mime_types;
          last_owner_types_.insert(last_owner_types_.end(), next.kept_from.begin(),
                                   next.kept_from.end());
        }
        no_owner_ = !types_value;
        offer_ = std::move(next);
        if (!ours) handler = handlers_.owner_changed;
      }
      if (handler) handler(has_text);
      return;
    }
    if (s.member == "SelectionTransfer") {
      const gchar* mime = nullptr;
      guint32 serial = 0;
      g_variant_get(s.parameters.get(), "(&su)", &mime, &serial);
      std::function<void(std::uint32_t)> handler;
      {
        std::lock_guard lock(mutex_);
        handler = handlers_.transfer;
      }
      if (handler && is_text_type(mime)) {
        handler(serial);
      } else {
        // Nobody here can answer: the asking program is told at once rather than left waiting.
        auto r = call(kRdSessionIface, "SelectionWriteDone", g_variant_new("(ub)", serial, FALSE));
        if (!r) mutter_remote_desktop_log().debug("SelectionWriteDone falhou error={}", r.error());
      }
    }
  }

  // A call on the remote-desktop session, in the order the callers made them.
  Result<void, std::string> call(const char* interface, const char* method, GVariant* args) {
    if (closed()) {
      if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
      return err(std::string(method) + ": " + kClosedText);
    }
    std::lock_guard lock(call_mutex_);
    auto r = bus_->call(kRemoteDesktopIface, rd_path_.c_str(), interface, method, args, nullptr,
                        kCallBound);
    if (!r) return err(std::move(r).error());
    return {};
  }

  // SelectionRead of `mime`: the descriptor the offering program writes to. Mutter refuses a
  // read while it still finishes the one before ("Tried to read in parallel"), for a moment after
  // that read's end was seen here: asked again within the bound.
  Result<int, std::string> selection_read(const std::string& mime) {
    const auto deadline = std::chrono::steady_clock::now() + kCallBound;
    auto fd = call_fd("SelectionRead", g_variant_new("(s)", mime.c_str()));
    while (!fd && fd.error().find("in parallel") != std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      fd = call_fd("SelectionRead", g_variant_new("(s)", mime.c_str()));
    }
    return fd;
  }

  // A selection call that answers with a descriptor; the caller owns it.
  Result<int, std::string> call_fd(const char* method, GVariant* args) {
    if (closed()) {
      g_variant_unref(g_variant_ref_sink(args));
      return err(std::string(method) + ": " + kClosedText);
    }
    std::lock_guard lock(call_mutex_);
    auto r = bus_->call_with_fds(kRemoteDesktopIface, rd_path_.c_str(), kRdSessionIface, method,
                                 args, "(h)", kCallBound);
    if (!r) return err(std::move(r).error());
    gint32 index = -1;
    g_variant_get(r->value.get(), "(h)", &index);
    if (index < 0 || static_cast<std::size_t>(index) >= r->fds.size())
      return err(std::string(method) + ": descritor ausente na resposta");
    const int fd = r->fds[static_cast<std::size_t>(index)];
    r->fds[static_cast<std::size_t>(index)] = -1;
    return fd;
  }

  static Result<std::optional<std::string>, std::string> read_bounded(int fd, std::size_t limit) {
    const auto deadline = std::chrono::steady_clock::now() + kCallBound;
    std::string out;
    char buf[16384];
    while (out.size() < limit) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left_until(deadline).count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ::close(fd);
        return err(std::string("SelectionRead: o conteúdo não chegou a tempo"));
      }
      const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        const std::string e = std::strerror(errno);
        ::close(fd);
        return err("SelectionRead: " + e);
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
  }

  static Result<void, std::string> write_bounded(int fd, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kCallBound;
    std::size_t done = 0;
    while (done < text.size()) {
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left_until(deadline).count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ::close(fd);
        return err(std::string("SelectionWrite: o destino não leu a tempo"));
      }
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        const std::string e = std::strerror(errno);
        ::close(fd);
        return err("SelectionWrite: " + e);
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return {};
  }

  std::shared_ptr<DbusConnection> bus_;
  std::string owner_, rd_path_, sc_path_;
  std::vector<CompositorStream> streams_;  // nodes written under mutex_ until open() returns
  std::vector<unsigned> subscriptions_;
  bool started_ = false;
  bool clipboard_ = false;
  std::atomic<bool> closed_{false};
  std::mutex call_mutex_;  // serializes calls to the compositor
  mutable std::mutex mutex_;
  std::condition_variable nodes_cv_;
  // Under mutex_: the handlers, the last announced owner, the types of the last owner there was
  // (with those its content came from) and whether the last announcement said "no owner".
  SelectionHandlers handlers_;
  std::optional<SelectionOffer> offer_;
  std::vector<std::string> last_owner_types_;
  bool no_owner_ = false;
};

}  // namespace

Result<SharedRemoteDesktop, CaptureError> open_mutter_remote_desktop(
    std::shared_ptr<DbusConnection> bus) {
  auto session = std::make_shared<MutterSession>(std::move(bus));
  if (auto r = session->open(); !r) {
    mutter_remote_desktop_log().warn("sessão de área de trabalho remota recusada error={}",
                                     r.error().message());
    return err(std::move(r).error());
  }
  return SharedRemoteDesktop(std::move(session));
}

Result<SharedRemoteDesktop, CaptureError> open_remote_desktop_on(
    std::shared_ptr<DbusConnection> bus, const RemoteDesktopOptions& options) {
  if (bus->has_owner(kMutterRemoteDesktopName, RemoteDesktopSession::kCallBound))
    return open_mutter_remote_desktop(std::move(bus));
  // Other compositors: the desktop portal, which asks the person at this computer.
  auto portal = open_portal_remote_desktop(std::move(bus), options);
  if (!portal && portal.error().kind == CaptureError::Kind::Os)
    return err(CaptureError::os(std::string(kMutterRemoteDesktopName) + " ausente; " +
                                portal.error().os_text));
  return portal;
}

}  // namespace ondix::capture::wayland
