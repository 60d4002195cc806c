// The keyboard hook on X11: passive key grabs on the root window, never a grab of the whole
// keyboard (the focused browser window keeps every other key).
//
// The grabs freeze the keyboard at each event they catch (synchronous mode) so that every event
// can be either swallowed (the keyboard goes on, the grab stays until the captured key is
// released) or let through with ReplayKeyboard, which hands the event to the focused window as
// if there had been no grab. Letting an event through ends the grab, so the release of a
// captured key still held then goes to the focused window; XInput 2 raw key releases, which
// reach a client whoever holds the keyboard, report those releases.
#include "capture/x11/x11_display.h"
#include "core/base/log.h"
#include "input/keyboard_hook.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace ondix::input {

namespace {

namespace x11 = capture::x11;

spdlog::logger& hooklog() { return log::get("ondix_viewer::app::atalhos::windows_hook"); }

struct Grab {
  KeyCode code;
  unsigned mods;
};

// The modifier bit holding `sym`, or `fallback` when no modifier holds it.
unsigned modifier_of(::Display* d, KeySym sym, unsigned fallback) {
  const KeyCode code = XKeysymToKeycode(d, sym);
  XModifierKeymap* map = XGetModifierMapping(d);
  unsigned mask = 0;
  if (map && code) {
    for (int m = 0; m < 8 && !mask; ++m)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (map->modifiermap[m * map->max_keypermod + k] == code) mask = 1u << m;
  }
  if (map) XFreeModifiermap(map);
  return mask ? mask : fallback;
}

class X11KeyboardHook final : public KeyboardHook {
 public:
  X11KeyboardHook(x11::DisplayPtr display, int wake_read, int wake_write)
      : display_(std::move(display)),
        d_(display_.get()),
        wake_read_(wake_read),
        wake_write_(wake_write) {}

  ~X11KeyboardHook() override {
    close_connection();
    ::close(wake_read_);
    ::close(wake_write_);
  }

  std::optional<std::string> setup() {
    root_ = DefaultRootWindow(d_);
    // Held keys repeat as presses alone, without the release the server would put before each.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(d_, True, &supported);
    if (!supported) hooklog().debug("repetição detectável indisponível");
    select_raw_releases();

    alt_ = modifier_of(d_, XK_Alt_L, Mod1Mask);
    const unsigned num = modifier_of(d_, XK_Num_Lock, Mod2Mask);
    const unsigned locks[] = {0u, LockMask, num, LockMask | num};
    struct Key {
      SystemKey key;
      KeySym sym;
      const char* name;
    };
    const Key keys[] = {{SystemKey::tab, XK_Tab, "Tab"},
                        {SystemKey::esc, XK_Escape, "Esc"},
                        {SystemKey::super_left, XK_Super_L, "Super_L"},
                        {SystemKey::super_right, XK_Super_R, "Super_R"}};
    for (const Key& k : keys) {
      const KeyCode code = XKeysymToKeycode(d_, k.sym);
      if (!code) continue;
      codes_[code] = k.key;
      // Shift plays no part: a shortcut is taken with or without it, and with the other
      // modifiers that the shortcut allows.
      for (unsigned bits = 0; bits < 8; ++bits) {
        const unsigned base = ((bits & 1) ? ShiftMask : 0u) | ((bits & 2) ? ControlMask : 0u) |
                              ((bits & 4) ? alt_ : 0u);
        const bool wanted = k.key == SystemKey::tab   ? (base & alt_) != 0
                            : k.key == SystemKey::esc ? (base & (alt_ | ControlMask)) != 0
                                                      : true;
        if (!wanted) continue;
        std::optional<std::string> refused;
        for (unsigned lock : locks) {
          x11::ErrorTrap trap(d_);
          XGrabKey(d_, code, base | lock, root_, False, GrabModeAsync, GrabModeSync);
          if (auto e = trap.sync("XGrabKey")) {
            if (!refused) refused = std::move(e);
          } else {
            grabs_.push_back({code, base | lock});
          }
        }
        if (refused) {
          hooklog().warn("atalho já tomado por outro programa; ignorado atalho={} erro={}",
                         combination_name(base, k.name), *refused);
        }
      }
    }
    if (grabs_.empty()) return std::string("XGrabKey: nenhum atalho pôde ser tomado");
    return std::nullopt;
  }

  Result<void, std::string> run(const Procedure& procedure) override {
    std::optional<std::string> failure;
    while (d_ && !failure) {
      while (!x11::is_broken(d_) && XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        handle(ev, procedure);
      }
      if (x11::is_broken(d_)) {
        failure = "conexão com o servidor X perdida";
        break;
      }
      XFlush(d_);
      pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        failure = std::string("poll: ") + std::strerror(errno);
        break;
      }
      if (fds[1].revents) break;
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        failure = "conexão com o servidor X perdida";
        break;
      }
    }
    if (auto e = close_connection(); e && !failure) failure = std::move(e);
    if (failure) return err(*failure);
    return {};
  }

  std::optional<std::string> quit() override {
    const char byte = 1;
    for (;;) {
      if (::write(wake_write_, &byte, 1) == 1) return std::nullopt;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return std::nullopt;  // a wake-up is already pending
      return std::string("write: ") + std::strerror(errno);
    }
  }

 private:
  static std::string combination_name(unsigned base, const char* key) {
    std::string s;
    if (base & ControlMask) s += "Ctrl+";
    if (base & ShiftMask) s += "Shift+";
    if (base & ~(ControlMask | ShiftMask)) s += "Alt+";
    return s + key;
  }

  void select_raw_releases() {
    int event = 0, error = 0;
    if (!XQueryExtension(d_, "XInputExtension", &xi_opcode_, &event, &error)) {
      xi_opcode_ = -1;
      hooklog().debug("XInput 2 indisponível; soltar de tecla deixada passar não é visto");
      return;
    }
    int major = 2, minor = 2;
    if (XIQueryVersion(d_, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
      xi_opcode_ = -1;
      hooklog().debug("XInput 2.1 indisponível; soltar de tecla deixada passar não é visto");
      return;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d_, root_, &mask, 1);
  }

  std::optional<SystemKey> key_of(unsigned code) const {
    auto it = codes_.find(code);
    if (it == codes_.end()) return std::nullopt;
    return it->second;
  }

  void handle(XEvent& ev, const Procedure& procedure) {
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      return;
    }
    if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_) {
      if (!XGetEventData(d_, &ev.xcookie)) return;
      if (ev.xcookie.evtype == XI_RawKeyRelease && !grabbing_) {
        // The release went to the focused window; the procedure still learns that the key is up.
        const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
        procedure(
            HookKeyEvent{key_of(static_cast<unsigned>(raw->detail)), false, false, false, false});
      }
      XFreeEventData(d_, &ev.xcookie);
      return;
    }
    if (ev.type != KeyPress && ev.type != KeyRelease) return;
    const XKeyEvent& k = ev.xkey;
    const bool down = ev.type == KeyPress;
    if (!grabbing_) {
      if (!down) return;  // only a press activates a grab
      grabbing_ = true;
      activating_ = k.keycode;
    }
    const HookKeyEvent event{key_of(k.keycode), down, (k.state & alt_) != 0,
                             (k.state & ControlMask) != 0, false};
    if (procedure(event) == HookVerdict::pass) {
      XAllowEvents(d_, ReplayKeyboard, k.time);
      grabbing_ = false;
    } else if (!down && k.keycode == activating_) {
      // The grab ends with the release of the key that started it.
      XAllowEvents(d_, AsyncKeyboard, k.time);
      grabbing_ = false;
    } else {
      XAllowEvents(d_, SyncKeyboard, k.time);
    }
  }

  std::optional<std::string> close_connection() {
    if (!d_) return std::nullopt;
    std::optional<std::string> failure;
    if (!x11::is_broken(d_)) {
      x11::ErrorTrap trap(d_);
      for (const Grab& g : grabs_) XUngrabKey(d_, g.code, g.mods, root_);
      failure = trap.sync("XUngrabKey");
    }
    grabs_.clear();
    display_.reset();
    d_ = nullptr;
    return failure;
  }

  x11::DisplayPtr display_;
  ::Display* d_;
  int wake_read_;
  int wake_write_;
  Window root_ = 0;
  unsigned alt_ = Mod1Mask;
  int xi_opcode_ = -1;
  std::vector<Grab> grabs_;
  std::map<unsigned, SystemKey> codes_;
  bool grabbing_ = false;  // a grab of ours holds the keyboard
  unsigned activating_ = 0;
};

}  // namespace

Result<std::shared_ptr<KeyboardHook>, std::string> KeyboardHook::open_x11(
    const std::string& display) {
  auto d = x11::open_display(display);
  if (!d) return err(d.error());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return err(std::string("pipe2: ") + std::strerror(errno));
  auto hook = std::make_shared<X11KeyboardHook>(std::move(*d), fds[0], fds[1]);
  if (auto e = hook->setup()) return err(*e);
  return std::shared_ptr<KeyboardHook>(std::move(hook));
}

}  // namespace ondix::input
