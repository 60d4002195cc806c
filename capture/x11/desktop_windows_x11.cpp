// The desktop windows on X11: XRandR monitors, and windows found among the root window's
// children and their descendants (a reparenting window manager puts each client inside a frame).
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <mutex>

#include "capture/desktop_windows.h"
#include "capture/x11/x11_display.h"

namespace ondix::capture {
namespace {

// Frames of window managers nest a client a level or two below the root; deeper windows are the
// clients' own.
constexpr int kSearchDepth = 3;
constexpr long kIconicState = 3;  // ICCCM WM_STATE

class X11DesktopWindows final : public DesktopWindows {
 public:
  explicit X11DesktopWindows(x11::DisplayPtr d) : d_(std::move(d)) {}

  Result<std::vector<MonitorArea>, std::string> monitors() override {
    std::lock_guard lock(mutex_);
    if (x11::is_broken(d_.get())) return err(std::string("XRRGetMonitors: conexão perdida"));
    const auto rects = x11::list_monitors(d_.get());
    const double scale = x11::screen_scale(d_.get());
    std::vector<MonitorArea> out;
    bool any_primary = false;
    for (const auto& r : rects) {
      const bool primary = r.primary && !any_primary;
      any_primary = any_primary || primary;
      out.push_back({r.x, r.y, std::max(r.width, 0), std::max(r.height, 0), scale, primary});
    }
    if (!any_primary && !out.empty()) out.front().primary = true;
    return out;
  }

  std::optional<DesktopWindowId> find_window(const WindowMatch& match) override {
    std::lock_guard lock(mutex_);
    if (x11::is_broken(d_.get())) return std::nullopt;
    x11::ErrorTrap trap(d_.get());
    std::optional<DesktopWindowId> found;
    search(DefaultRootWindow(d_.get()), match, 0, found);
    (void)trap.sync("XQueryTree");  // windows that went away while being looked at are skipped
    return found;
  }

  std::vector<DesktopWindowId> windows_of_class(const std::string& wm_class) override {
    std::lock_guard lock(mutex_);
    if (x11::is_broken(d_.get())) return {};
    x11::ErrorTrap trap(d_.get());
    std::vector<DesktopWindowId> out;
    collect(DefaultRootWindow(d_.get()), wm_class, 0, out);
    (void)trap.sync("XQueryTree");
    return out;
  }

  Result<bool, std::string> is_viewable(DesktopWindowId id) override {
    std::lock_guard lock(mutex_);
    x11::ErrorTrap trap(d_.get());
    XWindowAttributes a{};
    const Status ok = XGetWindowAttributes(d_.get(), static_cast<::Window>(id), &a);
    if (auto e = trap.sync("XGetWindowAttributes")) return err(*e);
    if (!ok) return err(std::string("XGetWindowAttributes: janela inexistente"));
    return a.map_state == IsViewable;
  }

  Result<ScreenPoint, std::string> outer_position(DesktopWindowId id) override {
    std::lock_guard lock(mutex_);
    x11::ErrorTrap trap(d_.get());
    ::Window w = static_cast<::Window>(id);
    const ::Window root = DefaultRootWindow(d_.get());
    // The outermost ancestor below the root is the frame, or the window itself without one.
    for (int level = 0; level < 8; ++level) {
      ::Window r = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d_.get(), w, &r, &parent, &children, &n)) break;
      if (children) XFree(children);
      if (parent == root || parent == 0) break;
      w = parent;
    }
    ::Window r = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    const Status ok = XGetGeometry(d_.get(), w, &r, &x, &y, &width, &height, &border, &depth);
    if (auto e = trap.sync("XGetGeometry")) return err(*e);
    if (!ok) return err(std::string("XGetGeometry: janela inexistente"));
    return ScreenPoint{x, y};
  }

  Result<void, std::string> move(DesktopWindowId id, ScreenPoint to) override {
    std::lock_guard lock(mutex_);
    x11::ErrorTrap trap(d_.get());
    XMoveWindow(d_.get(), static_cast<::Window>(id), to.x, to.y);
    if (auto e = trap.sync("XMoveWindow")) return err(*e);
    return {};
  }

  Result<bool, std::string> is_minimized(DesktopWindowId id) override {
    std::lock_guard lock(mutex_);
    x11::ErrorTrap trap(d_.get());
    const auto w = static_cast<::Window>(id);
    bool minimized = false;
    const Atom wm_state = XInternAtom(d_.get(), "WM_STATE", False);
    for (long v : longs(w, wm_state, wm_state, 1)) minimized = v == kIconicState;
    const Atom hidden = XInternAtom(d_.get(), "_NET_WM_STATE_HIDDEN", False);
    for (long v : longs(w, XInternAtom(d_.get(), "_NET_WM_STATE", False), XA_ATOM, 64))
      if (static_cast<Atom>(v) == hidden) minimized = true;
    if (auto e = trap.sync("XGetWindowProperty")) return err(*e);
    return minimized;
  }

  Result<void, std::string> unminimize(DesktopWindowId id) override {
    std::lock_guard lock(mutex_);
    x11::ErrorTrap trap(d_.get());
    // Mapping an iconic window makes it normal again (ICCCM 4.1.4).
    XMapWindow(d_.get(), static_cast<::Window>(id));
    if (auto e = trap.sync("XMapWindow")) return err(*e);
    return {};
  }

  Result<ScreenSize, std::string> size(DesktopWindowId id) override {
    std::lock_guard lock(mutex_);
    x11::ErrorTrap trap(d_.get());
    ::Window r = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    const Status ok = XGetGeometry(d_.get(), static_cast<::Window>(id), &r, &x, &y, &width, &height,
                                   &border, &depth);
    if (auto e = trap.sync("XGetGeometry")) return err(*e);
    if (!ok) return err(std::string("XGetGeometry: janela inexistente"));
    return ScreenSize{static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
  }

  Result<void, std::string> resize(DesktopWindowId id, ScreenSize to) override {
    std::lock_guard lock(mutex_);
    if (to.width <= 0 || to.height <= 0) return err(std::string("XResizeWindow: tamanho vazio"));
    x11::ErrorTrap trap(d_.get());
    // A window manager gets this as a configure request on its client and sizes its frame to it.
    XResizeWindow(d_.get(), static_cast<::Window>(id), static_cast<unsigned>(to.width),
                  static_cast<unsigned>(to.height));
    if (auto e = trap.sync("XResizeWindow")) return err(*e);
    return {};
  }

  Result<DesktopWindowId, std::string> focus() override {
    std::lock_guard lock(mutex_);
    x11::ErrorTrap trap(d_.get());
    ::Window w = 0;
    int revert = 0;
    XGetInputFocus(d_.get(), &w, &revert);
    if (auto e = trap.sync("XGetInputFocus")) return err(*e);
    if (w == PointerRoot) return kFocusFollowsPointer;
    return static_cast<DesktopWindowId>(w);
  }

  Result<std::optional<std::string>, std::string> focus_class() override {
    std::lock_guard lock(mutex_);
    x11::ErrorTrap trap(d_.get());
    ::Window w = 0;
    int revert = 0;
    XGetInputFocus(d_.get(), &w, &revert);
    if (auto e = trap.sync("XGetInputFocus")) return err(*e);
    std::optional<std::string> found;
    if (w == 0 || w == PointerRoot) return found;
    // The client is the focus itself or a window around it; a window manager may give the focus
    // to its frame instead, with the client inside.
    const ::Window root = DefaultRootWindow(d_.get());
    ::Window top = w;
    for (::Window at = w; at != 0 && at != root && !found; at = parent_of(at)) {
      found = class_of(at);
      top = at;
    }
    if (!found) found = class_below(top, 0);
    if (auto e = trap.sync("XQueryTree")) return err(*e);
    return found;
  }

  Result<bool, std::string> has_focus(DesktopWindowId id) override {
    std::lock_guard lock(mutex_);
    x11::ErrorTrap trap(d_.get());
    ::Window w = 0;
    int revert = 0;
    XGetInputFocus(d_.get(), &w, &revert);
    if (auto e = trap.sync("XGetInputFocus")) return err(*e);
    if (w == 0 || w == PointerRoot) return false;
    const ::Window target = static_cast<::Window>(id);
    const ::Window root = DefaultRootWindow(d_.get());
    // The focus on the window, on a window inside it (walking up from the focus), or on the frame
    // around it (walking up from the window).
    for (::Window at = w; at != 0 && at != root;) {
      if (at == target) return true;
      at = parent_of(at);
    }
    for (::Window at = parent_of(target); at != 0 && at != root; at = parent_of(at))
      if (at == w) return true;
    if (auto e = trap.sync("XQueryTree")) return err(*e);
    return false;
  }

  Result<void, std::string> set_focus(DesktopWindowId id) override {
    std::lock_guard lock(mutex_);
    x11::ErrorTrap trap(d_.get());
    const ::Window w = id == kFocusFollowsPointer ? PointerRoot : static_cast<::Window>(id);
    XSetInputFocus(d_.get(), w, RevertToPointerRoot, CurrentTime);
    if (auto e = trap.sync("XSetInputFocus")) return err(*e);
    return {};
  }

 private:
  // The parent of `w`; 0 when it cannot be read.
  ::Window parent_of(::Window w) {
    ::Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_.get(), w, &r, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    return parent;
  }

  // Up to `max` 32-bit items of a property of `type`; none when it is missing or of another type.
  std::vector<long> longs(::Window w, Atom property, Atom type, long max) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(d_.get(), w, property, 0, max, False, type, &actual, &format, &count,
                           &after, &data) == Success &&
        data && actual == type && format == 32) {
      const auto* items = reinterpret_cast<const long*>(data);  // Xlib hands format 32 as longs
      out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
  }

  std::optional<std::string> text_property(::Window w, Atom property, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> out;
    if (XGetWindowProperty(d_.get(), w, property, 0, 4096, False, type, &actual, &format, &count,
                           &after, &data) == Success &&
        data && actual == type && format == 8)
      out = std::string(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return out;
  }

  // The window's WM_CLASS class; none when it names none.
  std::optional<std::string> class_of(::Window w) {
    XClassHint hint{};
    if (!XGetClassHint(d_.get(), w, &hint)) return std::nullopt;
    std::optional<std::string> out;
    if (hint.res_class) out = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out;
  }

  // The class of the first window below `w` that names one, as deep as a frame nests its client.
  std::optional<std::string> class_below(::Window w, int depth) {
    ::Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_.get(), w, &r, &parent, &children, &n)) return std::nullopt;
    std::vector<::Window> list(children, children + n);
    if (children) XFree(children);
    for (::Window c : list) {
      if (auto found = class_of(c)) return found;
      if (depth + 1 < kSearchDepth)
        if (auto found = class_below(c, depth + 1)) return found;
    }
    return std::nullopt;
  }

  bool matches(::Window w, const WindowMatch& match) {
    if (class_of(w) != match.wm_class) return false;
    auto title = text_property(w, XInternAtom(d_.get(), "_NET_WM_NAME", False),
                               XInternAtom(d_.get(), "UTF8_STRING", False));
    if (!title) title = text_property(w, XA_WM_NAME, XA_STRING);
    return title && title->starts_with(match.title_prefix);
  }

  // Children are listed bottom to top, so the last match is the topmost.
  void search(::Window w, const WindowMatch& match, int depth,
              std::optional<DesktopWindowId>& out) {
    ::Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_.get(), w, &r, &parent, &children, &n)) return;
    std::vector<::Window> list(children, children + n);
    if (children) XFree(children);
    for (::Window c : list) {
      if (matches(c, match))
        out = static_cast<DesktopWindowId>(c);
      else if (depth + 1 < kSearchDepth)
        search(c, match, depth + 1, out);
    }
  }

  // The windows of the class below `w`, bottom to top; a client's own windows are not searched.
  void collect(::Window w, const std::string& wm_class, int depth,
               std::vector<DesktopWindowId>& out) {
    ::Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_.get(), w, &r, &parent, &children, &n)) return;
    std::vector<::Window> list(children, children + n);
    if (children) XFree(children);
    for (::Window c : list) {
      if (const auto cls = class_of(c)) {
        if (*cls == wm_class) out.push_back(static_cast<DesktopWindowId>(c));
      } else if (depth + 1 < kSearchDepth) {
        collect(c, wm_class, depth + 1, out);
      }
    }
  }

  std::mutex mutex_;
  x11::DisplayPtr d_;
};

}  // namespace

Result<std::unique_ptr<DesktopWindows>, std::string> create_desktop_windows(
    const std::string& x_display) {
  auto d = x11::open_display(x_display);
  if (!d) return err(std::move(d).error());
  return std::unique_ptr<DesktopWindows>(std::make_unique<X11DesktopWindows>(std::move(*d)));
}

}  // namespace ondix::capture
