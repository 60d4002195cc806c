// X11 implementation of ScreenCapture: XRandR monitors, MIT-SHM pixels, XDamage for "nothing
// new", XFixes for the pointer shape and XInput2 raw motion as the pointer's wake-up.
#include "capture/pointer_shape.h"
#include "capture/screen_capture.h"
#include "capture/x11/x11_display.h"
#include "core/base/log.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace ondix::capture {

namespace {

using Clock = std::chrono::steady_clock;

// Serves frames of one monitor on demand over a single X connection. A next_frame call waits for X
// events, which drain sorts into the flags of a Wake; these decide whether the segment is
// re-attached, the pointer refreshed or the pixels read, and the frame is then built as a private
// copy with the pointer drawn in. What must survive between calls sits in State, which exists from
// a successful start_duplication until the stop. The factory at the end checks the X extensions
// and passes their event numbers in, since drain recognises events by them.
spdlog::logger& logger() { return ondix::log::get("ondix_capture::x11"); }

// The frame of the platform's maximum wait: this many milliseconds or more waits forever.
constexpr std::uint64_t kEndlessWaitMs = 4294967295u;

// A shared-memory image of one monitor's rectangle; holds the last pixels read, which a
// repeated frame (pointer change on a still screen) is built from.
class ShmImage {
 public:
  // Early returns rely on the destructor, which undoes just the steps recorded so far in image_,
  // shmaddr and attached_.
  static ondix::Result<std::unique_ptr<ShmImage>, CaptureError> create(::Display* d, int width,
                                                                       int height) {
    auto img = std::unique_ptr<ShmImage>(new ShmImage(d));
    const int screen = DefaultScreen(d);
    img->image_ = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap,
                                  nullptr, &img->info_, width, height);
    if (!img->image_) return ondix::err(CaptureError::os("XShmCreateImage: falhou"));
    const XImage& im = *img->image_;
    // BGRX in memory, as the frames are laid out; anything else would need a conversion.
    if (im.bits_per_pixel != 32 || im.byte_order != LSBFirst || im.red_mask != 0xFF0000 ||
        im.green_mask != 0xFF00 || im.blue_mask != 0xFF) {
      return ondix::err(
          CaptureError::os("XShmCreateImage: formato de pixel não suportado (profundidade " +
                           std::to_string(DefaultDepth(d, screen)) + ")"));
    }
    // Sized from bytes_per_line because rows may be padded. Without padding, 1920×1080 takes 7680
    // × 1080 = 8294400 bytes.
    const std::size_t bytes = static_cast<std::size_t>(im.bytes_per_line) * im.height;
    img->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (img->info_.shmid < 0)
      return ondix::err(CaptureError::os(
          os_failure("shmget", std::strerror(errno), static_cast<std::uint32_t>(errno))));
    void* addr = shmat(img->info_.shmid, nullptr, 0);
    // shmat reports failure as -1, not null. errno is saved first because the shmctl cleanup may
    // overwrite it, and without that cleanup the unattached segment would outlive the process.
    if (addr == reinterpret_cast<void*>(-1)) {
      const int e = errno;
      shmctl(img->info_.shmid, IPC_RMID, nullptr);
      img->info_.shmid = -1;
      return ondix::err(
          CaptureError::os(os_failure("shmat", std::strerror(e), static_cast<std::uint32_t>(e))));
    }
    // The X server fills the segment and Xlib's image reads it through the same mapping, so both
    // structures get this address.
    img->info_.shmaddr = img->image_->data = static_cast<char*>(addr);
    img->info_.readOnly = False;
    x11::ErrorTrap trap(d);
    // XShmAttach just sends a request, and a refusal comes back later as an X error. The sync has
    // to come before the removal mark below, so that the server is already attached by then.
    XShmAttach(d, &img->info_);
    auto err = trap.sync("XShmAttach");
    // Marked for removal at once: the segment lives while attached, and cannot leak if the
    // process dies.
    shmctl(img->info_.shmid, IPC_RMID, nullptr);
    if (err) return ondix::err(CaptureError::os(*err));
    // Set after the server has accepted the segment, so the destructor does not ask it to detach
    // one it refused.
    img->attached_ = true;
    return img;
  }

  // On a broken connection the server request is skipped, but the local mapping and the XImage are
  // still released.
  ~ShmImage() {
    if (attached_ && !x11::is_broken(display_)) {
      x11::ErrorTrap trap(display_);
      XShmDetach(display_, &info_);
      trap.sync("XShmDetach");
    }
    if (info_.shmaddr) shmdt(info_.shmaddr);
    if (image_) {
      image_->data = nullptr;  // shared memory, not Xlib's to free
      XDestroyImage(image_);
    }
  }

  // Reads the rectangle at (x, y) of the root window into the segment.
  std::optional<std::string> read(Window root, int x, int y) {
    // A rectangle reaching outside the root window, as can happen when the screen has just shrunk,
    // raises an X error. The trap turns it into a returned message, and a plain zero result
    // without an X error gets the fallback text.
    x11::ErrorTrap trap(display_);
    if (!XShmGetImage(display_, root, image_, x, y, AllPlanes))
      return trap.sync("XShmGetImage").value_or("XShmGetImage: falhou");
    return trap.sync("XShmGetImage");
  }

  int width() const { return image_->width; }
  int height() const { return image_->height; }

  // The pixels as a packed BGRA frame; X leaves the fourth byte undefined, frames carry 255.
  std::vector<std::uint8_t> to_bgra() const {
    // Copies row by row because source rows advance by bytes_per_line while the output is packed
    // at width × 4. On a little-endian host, blue 0x000000FF becomes 0xFF0000FF, stored as the
    // bytes FF 00 00 FF.
    const auto w = static_cast<std::size_t>(image_->width);
    const auto h = static_cast<std::size_t>(image_->height);
    std::vector<std::uint8_t> out(w * h * 4);
    for (std::size_t y = 0; y < h; ++y) {
      const auto* src =
          reinterpret_cast<const std::uint32_t*>(image_->data + y * image_->bytes_per_line);
      auto* dst = reinterpret_cast<std::uint32_t*>(out.data() + y * w * 4);
      for (std::size_t x = 0; x < w; ++x) dst[x] = src[x] | 0xFF000000u;
    }
    return out;
  }

 private:
  explicit ShmImage(::Display* d) : display_(d) { info_.shmid = -1; }
  ::Display* display_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

// What woke a wait: each flag says some event of that kind arrived.
struct Wake {
  bool damage = false;
  bool motion = false;
  bool shape = false;
  // Outranks the other flags: next_frame re-attaches and drops the rest of this wake, which the
  // following wait raises again through State::fresh.
  bool layout = false;
  bool any() const { return damage || motion || shape || layout; }
};

// Right and bottom edges are exclusive. For a monitor at x = 1920 of width 1920, a one-pixel area
// at x = 3839 intersects and one at x = 3840 does not.
bool intersects(const x11::MonitorRect& m, int x, int y, int w, int h) {
  return x < m.x + m.width && m.x < x + w && y < m.y + m.height && m.y < y + h;
}

class X11Capture final : public ScreenCapture {
 public:
  X11Capture(x11::DisplayPtr display, int damage_base, int fixes_base, int randr_base,
             int xi_opcode)
      : display_(std::move(display)),
        d_(display_.get()),
        root_(DefaultRootWindow(d_)),
        damage_base_(damage_base),
        fixes_base_(fixes_base),
        randr_base_(randr_base),
        xi_opcode_(xi_opcode),
        started_at_(Clock::now()) {}

  // Runs before the members are destroyed, so the connection is still open while the subscriptions
  // and the segment are given up.
  ~X11Capture() override { drop_state(); }

  // Needs no running capture. One scale applies to the whole X screen, and the display whose
  // corner is at (0, 0) is reported as primary.
  ondix::Result<std::vector<Display>, CaptureError> list_displays() override {
    if (x11::is_broken(d_))
      return ondix::err(CaptureError::os("XRRGetMonitors: conexão com o servidor X perdida"));
    const float scale = x11::screen_scale(d_);
    std::vector<Display> out;
    for (const auto& m : x11::list_monitors(d_)) {
      out.push_back({m.id, static_cast<std::uint32_t>(std::max(m.width, 0)),
                     static_cast<std::uint32_t>(std::max(m.height, 0)), scale,
                     m.x == 0 && m.y == 0});
    }
    return out;
  }

  // Ends a running capture first, so a failed start leaves none. The new State is stored in state_
  // as the last step, which keeps next_frame answering "not started" after a failure.
  ondix::Result<void, CaptureError> start_duplication(DisplayId display) override {
    stop_duplication();
    if (x11::is_broken(d_)) return ondix::err(CaptureError::access_lost());
    auto state = std::make_unique<State>();
    state->display = display;
    // Comes before the subscriptions, so an unknown display is refused without asking the server
    // for events.
    if (auto r = attach(*state); !r) return r;
    x11::ErrorTrap trap(d_);
    // Raw rectangles arrive for each drawing operation whatever was reported before, so the damage
    // region does not have to be subtracted after a read. The object covers the whole root window,
    // and drain filters by monitor.
    state->damage = XDamageCreate(d_, root_, XDamageReportRawRectangles);
    XFixesSelectCursorInput(d_, root_, XFixesDisplayCursorNotifyMask);
    XRRSelectInput(d_, root_, RRScreenChangeNotifyMask);
    // Monitor changes (XRRSetMonitor) are announced only by a ConfigureNotify of the root.
    XSelectInput(d_, root_, StructureNotifyMask);
    // XInput2 sends raw events to root windows only, and they arrive whichever client's window the
    // pointer is over.
    if (xi_opcode_ >= 0) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawMotion);
      XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
      XISelectEvents(d_, root_, &mask, 1);
    }
    if (auto err = trap.sync("XDamageCreate")) {
      if (state->damage) XDamageDestroy(d_, state->damage);
      return ondix::err(CaptureError::os(*err));
    }
    // Events queued before this start belong to an earlier capture.
    while (XPending(d_)) {
      // The first wait raises damage, motion and shape by itself, so the first frame does not
      // depend on what is dropped here.
      XEvent ev;
      XNextEvent(d_, &ev);
    }
    logger().info("captura de tela iniciada display={}", display);
    state_ = std::move(state);
    started_at_ = Clock::now();
    return {};
  }

  ondix::Result<std::optional<CapturedFrame>, CaptureError> next_frame(
      std::chrono::nanoseconds timeout) override {
    // Taken before waiting, so a frame carries the time of the call, not of its pixels: a call
    // made 2 s after the start that waits 500 ms for a change is stamped 2 s.
    const auto entered = Clock::now();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(entered - started_at_);
    if (!state_) return ondix::err(CaptureError::not_started());
    State& s = *state_;
    if (x11::is_broken(d_)) return ondix::err(CaptureError::access_lost());
    if (!s.image) {
      // An earlier re-attachment failed: try again, once per call.
      if (auto r = attach(s); !r) return ondix::err(r.error());
    }

    std::uint64_t wait_ms = 0;
    // A flipped compose switch can be shown from the stored pixels, so queued events are collected
    // without sleeping. With no pixels yet there is nothing to repeat and the full timeout
    // applies.
    if (!(cursor_pending_ && s.has_image)) {
      const auto ms = std::max<std::int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count(), 0);
      // Negative timeouts were raised to 0 and fractions of a millisecond cut off. 10000 hours are
      // 36000000000 ms, above the cap, and so become an endless wait.
      wait_ms = std::min<std::uint64_t>(static_cast<std::uint64_t>(ms), kEndlessWaitMs);
    }
    Wake wake = wait(s, wait_ms);
    if (x11::is_broken(d_)) return ondix::err(CaptureError::access_lost());

    // A quiet wait gives a frame just when the compose switch was flipped and there are pixels to
    // repeat.
    if (!wake.any()) {
      if (!cursor_pending_) return std::optional<CapturedFrame>{};
      cursor_pending_ = false;
      if (!s.has_image) return std::optional<CapturedFrame>{};
      return std::optional<CapturedFrame>(frame_from_image(s, elapsed));
    }

    // Handled before anything else because s.rect may no longer match the monitor. Success returns
    // no frame; attach has set fresh, so the next call reads the new rectangle at once.
    if (wake.layout) {
      logger().info("layout de monitores mudou: recriando a captura");
      if (auto r = attach(s); !r) {
        logger().warn("monitor indisponível após mudança de layout display={} error={}", s.display,
                      r.error().message());
        // Dropping the image is what makes later calls try attach again before they wait.
        s.image.reset();
        s.has_image = false;
        return ondix::err(r.error());
      }
      return std::optional<CapturedFrame>{};
    }

    // The pointer is refreshed before the pixels are read, and its state is kept even when no
    // frame results, so cursor_state stays current with composition off.
    bool changed = false;
    if (wake.motion) changed = update_pointer(s);
    if (wake.shape) {
      if (auto raw = read_shape()) changed |= convert_pointer_shape(s.pointer, std::move(*raw));
    }

    std::optional<std::string> read_error;
    bool new_image = false;
    if (wake.damage) {
      read_error = s.image->read(root_, s.rect.x, s.rect.y);
      if (!read_error) new_image = s.has_image = true;
    }

    // The pending switch is used up here even if the read failed.
    const bool was_pending = cursor_pending_;
    cursor_pending_ = false;
    if (read_error) return ondix::err(CaptureError::os(*read_error));
    // New pixels always give a frame. On a still screen, a pointer change repeats the stored
    // pixels only while composing, since otherwise the frame would look the same; a flipped switch
    // repeats them either way.
    if (new_image || (s.has_image && ((compose_ && changed) || was_pending)))
      return std::optional<CapturedFrame>(frame_from_image(s, elapsed));
    return std::optional<CapturedFrame>{};
  }

  void stop_duplication() override {
    if (!state_) return;
    drop_state();
    logger().info("captura de tela encerrada");
  }

  // Setting the current value again is ignored, so it does not cause a repeated frame.
  void set_compose_cursor(bool on) override {
    if (on == compose_) return;
    compose_ = on;
    cursor_pending_ = true;
  }

  // Returns what next_frame last recorded, without asking the server; a caller that stops pulling
  // frames sees an old position.
  std::optional<CursorState> cursor_state() override {
    if (!state_) return std::nullopt;
    const State& s = *state_;
    return CursorState{s.pointer.shape, s.hot_x, s.hot_y, s.pointer.pointer_visible};
  }

 private:
  struct State {
    DisplayId display;
    // In root window coordinates; event areas and pointer positions are compared with it and made
    // relative to it.
    x11::MonitorRect rect;
    std::unique_ptr<ShmImage> image;  // none while the display is lost
    bool has_image = false;           // the segment holds pixels of this rectangle
    // Also marks a capture that has started: while it is 0, attach reports the precise error,
    // afterwards access lost.
    Damage damage = 0;
    PointerShapeState pointer;
    std::int32_t hot_x = 0, hot_y = 0;  // the pointer's hotspot, relative to the rectangle
    // The first wait after an (re)attachment reports everything as new.
    bool fresh = true;
  };

  // Finds the display's rectangle again and (re)creates the segment for its size.
  ondix::Result<void, CaptureError> attach(State& s) {
    // Serves the first start, a layout change and the retries after a loss, so the rectangle is
    // looked up by id each time instead of being trusted from before.
    std::optional<x11::MonitorRect> found;
    for (const auto& m : x11::list_monitors(d_))
      if (m.id == s.display) found = m;
    if (!found) {
      // A running capture whose display vanished keeps trying on each call.
      if (s.damage) return ondix::err(CaptureError::access_lost());
      return ondix::err(CaptureError::display_not_found(s.display));
    }
    if (found->width <= 0 || found->height <= 0)
      return ondix::err(CaptureError::os("XRRGetMonitors: monitor de tamanho vazio"));
    // Set before the segment is created, so a failed creation leaves the flag up for the retry
    // that succeeds.
    s.fresh = true;
    if (s.image && s.image->width() == found->width && s.image->height() == found->height) {
      s.rect = *found;  // same size: the segment is reused; the next frame is read afresh
      return {};
    }
    // The old segment is replaced after the new one exists. On failure rect and image stay
    // untouched, and the layout branch of next_frame discards them itself.
    auto image = ShmImage::create(d_, found->width, found->height);
    if (!image) {
      if (s.damage) logger().debug("recriação da captura falhou error={}", image.error().message());
      return ondix::err(s.damage ? CaptureError::access_lost() : image.error());
    }
    s.rect = *found;
    s.image = std::move(*image);
    // A new segment holds no screen contents yet; this keeps a pointer change from being turned
    // into a frame of it.
    s.has_image = false;
    return {};
  }

  // Waits up to `wait_ms` (kEndlessWaitMs: forever) for an event that concerns the capture.
  Wake wait(State& s, std::uint64_t wait_ms) {
    Wake wake;
    // These flags make the wait return without sleeping, after the queued events have been sorted
    // in as well.
    if (s.fresh) {
      s.fresh = false;
      wake.damage = wake.motion = wake.shape = true;
    }
    // Must come before poll: events Xlib has already read from the socket sit in its own queue,
    // and poll would sleep although they are there.
    drain(s, wake);
    const bool endless = wait_ms >= kEndlessWaitMs;
    const auto deadline = Clock::now() + std::chrono::milliseconds(endless ? 0 : wait_ms);
    // Events that do not concern the capture, such as damage on another monitor, leave the flags
    // down, and the loop sleeps on for the remaining time.
    while (!wake.any() && !x11::is_broken(d_)) {
      int timeout_ms = -1;
      if (!endless) {
        // Rounded up so that 0.4 ms left sleeps for 1 ms; rounding down would give 0 and end the
        // wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        timeout_ms =
            static_cast<int>(std::min<std::int64_t>(left.count(), std::numeric_limits<int>::max()));
      }
      pollfd pfd{ConnectionNumber(d_), POLLIN, 0};
      const int r = poll(&pfd, 1, timeout_ms);
      // A signal interrupts poll without ending the wait; the time left is worked out again from
      // the deadline.
      if (r < 0 && errno != EINTR) break;
      drain(s, wake);
    }
    // Pointer warps by programs (XWarpPointer) produce no raw motion; a wait that found
    // nothing looks at the pointer once, so they are seen within one timeout.
    if (!wake.any() && !x11::is_broken(d_) && pointer_moved(s)) wake.motion = true;
    return wake;
  }

  // Handles every event already received, without blocking.
  void drain(State& s, Wake& wake) {
    // XPending also flushes unsent requests and reads the socket. The connection is tested again
    // on each turn because handling an event can be what reveals its loss.
    while (!x11::is_broken(d_) && XPending(d_)) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == damage_base_ + XDamageNotify) {
        const auto& de = reinterpret_cast<const XDamageNotifyEvent&>(ev);
        if (intersects(s.rect, de.area.x, de.area.y, de.area.width, de.area.height))
          wake.damage = true;
      } else if (ev.type == fixes_base_ + XFixesCursorNotify) {
        wake.shape = true;
      } else if (ev.type == randr_base_ + RRScreenChangeNotify) {
        // Updates the screen size that Xlib caches for this connection, which it does not do by
        // itself.
        XRRUpdateConfiguration(&ev);
        wake.layout = true;
      } else if (ev.type == ConfigureNotify && ev.xconfigure.window == root_) {
        XRRUpdateConfiguration(&ev);
        wake.layout = true;
      } else if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_ &&
                 ev.xcookie.evtype == XI_RawMotion) {
        // The event says only that the pointer moved. The cookie's header is enough to recognise
        // it, so its data is not fetched; update_pointer asks for the position later.
        wake.motion = true;
      }
    }
    // Without XInput2 the pointer is looked at whenever anything else woke the wait.
    if (xi_opcode_ < 0 && wake.any()) wake.motion = true;
  }

  // Whether the pointer is somewhere else than last read, without recording it.
  bool pointer_moved(const State& s) {
    // Leaves hot_x and hot_y alone on purpose: update_pointer must still find the difference
    // afterwards, or the move would not count as a change.
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    const bool same_screen = XQueryPointer(d_, root_, &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
    const bool visible = same_screen && intersects(s.rect, rx, ry, 1, 1);
    return visible != s.pointer.pointer_visible ||
           (visible && (rx - s.rect.x != s.hot_x || ry - s.rect.y != s.hot_y));
  }

  // Reads the pointer position; true when the visible pointer moved, appeared or vanished.
  bool update_pointer(State& s) {
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    // With the monitor at x = 1920, a pointer at (2320, 300) is stored as (400, 300). The result
    // is false when the pointer is on another X screen, which counts as not visible.
    const bool same_screen = XQueryPointer(d_, root_, &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
    const bool visible = same_screen && intersects(s.rect, rx, ry, 1, 1);
    const std::int32_t x = rx - s.rect.x, y = ry - s.rect.y;
    const bool was = s.pointer.pointer_visible;
    const bool changed = (was && visible) ? (x != s.hot_x || y != s.hot_y) : (was != visible);
    // Stored for a hidden pointer too, so the coordinates may lie outside the frame: root x = 100
    // becomes -1820 on that monitor.
    s.hot_x = x;
    s.hot_y = y;
    s.pointer.pointer_visible = visible;
    return changed;
  }

  std::optional<RawPointerShape> read_shape() {
    XFixesCursorImage* ci = XFixesGetCursorImage(d_);
    if (!ci) {
      logger().debug("forma do cursor indisponível error={}", "XFixesGetCursorImage falhou");
      return std::nullopt;
    }
    // XFixes hands each 32-bit pixel in an unsigned long.
    std::vector<std::uint32_t> argb(std::size_t{ci->width} * ci->height);
    // Where unsigned long has 8 bytes a block copy would mix in the upper halves, so the values
    // are narrowed one by one.
    for (std::size_t i = 0; i < argb.size(); ++i)
      argb[i] = static_cast<std::uint32_t>(ci->pixels[i]);
    auto shape = shape_from_premultiplied_argb(argb, ci->width, ci->height, ci->xhot, ci->yhot);
    XFree(ci);
    return shape;
  }

  // Needs s.image. The pointer is drawn on the copy, not in the segment, so the next repeated
  // frame starts from pixels without it.
  CapturedFrame frame_from_image(State& s, std::chrono::nanoseconds timestamp) {
    CapturedFrame f;
    f.width = static_cast<std::uint32_t>(s.image->width());
    f.height = static_cast<std::uint32_t>(s.image->height());
    f.stride = f.width * 4;
    f.timestamp = timestamp;
    f.data = s.image->to_bgra();
    if (compose_ && s.pointer.last_raw) {
      // The picture's corner is the pointer position less its hotspot: position (200, 200) with
      // hotspot (2, 3) draws from (198, 197).
      const auto& raw = *s.pointer.last_raw;
      compose_cursor(f.data, f.width, f.height, f.stride, &raw, sat_sub(s.hot_x, raw.hot_x),
                     sat_sub(s.hot_y, raw.hot_y), s.pointer.pointer_visible);
    }
    return f;
  }

  // Subtracts in 64 bits and clamps, because signed overflow is undefined: -2147483648 - 1 stays
  // -2147483648.
  static std::int32_t sat_sub(std::int32_t a, std::int32_t b) {
    const std::int64_t v = std::int64_t{a} - b;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  }

  // Cancels the subscriptions of start_duplication while the connection works, then frees State,
  // whose image detaches itself. On a broken connection just the local part is done.
  void drop_state() {
    if (!state_) return;
    if (!x11::is_broken(d_)) {
      x11::ErrorTrap trap(d_);
      if (state_->damage) XDamageDestroy(d_, state_->damage);
      XFixesSelectCursorInput(d_, root_, 0);
      XRRSelectInput(d_, root_, 0);
      XSelectInput(d_, root_, NoEventMask);
      if (xi_opcode_ >= 0) {
        // An empty mask ends the raw motion events for this window.
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
        XISelectEvents(d_, root_, &mask, 1);
      }
      trap.sync("XDamageDestroy");
    }
    state_.reset();
  }

  x11::DisplayPtr display_;
  ::Display* d_;
  Window root_;
  int damage_base_, fixes_base_, randr_base_, xi_opcode_;
  Clock::time_point started_at_;
  // Null means no capture is running.
  std::unique_ptr<State> state_;
  bool compose_ = true;
  // The compose switch was flipped and next_frame has not yet taken note of it.
  bool cursor_pending_ = false;
};

}  // namespace

// MIT-SHM, DAMAGE and XFIXES are required and their absence is an error; RandR events and XInput2
// are optional and get placeholder numbers that drain cannot match.
ondix::Result<std::unique_ptr<ScreenCapture>, CaptureError> create_screen_capture(
    const std::string& x_display) {
  auto display = x11::open_display(x_display);
  if (!display) return ondix::err(CaptureError::os(display.error()));
  ::Display* d = display->get();
  int shm_major = 0, shm_minor = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(d, &shm_major, &shm_minor, &pixmaps))
    return ondix::err(CaptureError::os("XShmQueryVersion: extensão MIT-SHM ausente"));
  int damage_base = 0, damage_error = 0;
  if (!XDamageQueryExtension(d, &damage_base, &damage_error))
    return ondix::err(CaptureError::os("XDamageQueryExtension: extensão DAMAGE ausente"));
  int dmaj = 1, dmin = 1;
  // The server has to be told which version the client speaks before other requests of the
  // extension are used; the same holds for XFIXES below.
  XDamageQueryVersion(d, &dmaj, &dmin);
  int fixes_base = 0, fixes_error = 0;
  if (!XFixesQueryExtension(d, &fixes_base, &fixes_error))
    return ondix::err(CaptureError::os("XFixesQueryExtension: extensão XFIXES ausente"));
  int fmaj = 2, fmin = 0;
  XFixesQueryVersion(d, &fmaj, &fmin);
  int randr_base = 0, randr_error = 0;
  // Event types are not negative, so with this base the comparison in drain cannot succeed.
  if (!XRRQueryExtension(d, &randr_base, &randr_error)) randr_base = -1000;
  int xi_opcode = -1, xi_event = 0, xi_error = 0;
  if (XQueryExtension(d, "XInputExtension", &xi_opcode, &xi_event, &xi_error)) {
    int major = 2, minor = 0;
    // The extension name is the same for the older XInput 1, so the version query decides whether
    // raw motion can be had.
    if (XIQueryVersion(d, &major, &minor) != Success) xi_opcode = -1;
  } else {
    xi_opcode = -1;
  }
  return std::unique_ptr<ScreenCapture>(std::make_unique<X11Capture>(
      std::move(*display), damage_base, fixes_base, randr_base, xi_opcode));
}

}  // namespace ondix::capture
