// The XTest half of the injector: display rectangles from XRandR monitors (the capture's
// numbering) and events sent as XTest fake input, flushed together once per operation.
#include "capture/x11/x11_display.h"
#include "input/input_injector.h"
#include "input/tracking_injector.h"
#include "input/wheel_notches.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace ondix::input {

namespace {

namespace x11 = capture::x11;

// Linux input codes map to X keycodes with this offset (the evdev keycodes of XKB).
constexpr unsigned kEvdevToX = 8;

unsigned x_button(MouseButtonKind b) {
  switch (b) {
    case MouseButtonKind::Left:
      return 1;
    case MouseButtonKind::Middle:
      return 2;
    case MouseButtonKind::Right:
      return 3;
  }
  return 1;
}

class XTestBackend final : public InjectorBackend {
 public:
  explicit XTestBackend(x11::DisplayPtr display)
      : display_(std::move(display)), d_(display_.get()) {}

  ondix::Result<std::map<DisplayId, OutputRect>, InputError> list_output_rects() override {
    if (x11::is_broken(d_))
      return ondix::err(InputError::os("XRRGetMonitors: conexão com o servidor X perdida"));
    std::map<DisplayId, OutputRect> rects;
    for (const auto& m : x11::list_monitors(d_)) rects[m.id] = {m.x, m.y, m.width, m.height};
    return rects;
  }

  InputResult send(std::span<const InjectorEvent> events) override {
    if (x11::is_broken(d_))
      return ondix::err(InputError::os("XTest: conexão com o servidor X perdida"));
    x11::ErrorTrap trap(d_);
    for (const auto& ev : events) std::visit([this](const auto& e) { fake(e); }, ev);
    // One round trip per operation: the events have reached the server when this returns, and
    // a refused request is reported to this caller rather than to a later one.
    if (auto err = trap.sync("XTestFakeInput")) return ondix::err(InputError::os(*err));
    return {};
  }

 private:
  void fake(const MoveEvent& e) {
    XTestFakeMotionEvent(d_, DefaultScreen(d_), e.x, e.y, CurrentTime);
  }
  void fake(const ButtonEvent& e) {
    XTestFakeButtonEvent(d_, x_button(e.button), e.down ? True : False, CurrentTime);
  }
  void fake(const KeyEvent& e) {
    XTestFakeKeyEvent(d_, e.evdev + kEvdevToX, e.down ? True : False, CurrentTime);
  }
  void fake(const WheelEvent& e) {
    // Buttons 4/5 scroll up/down and 6/7 left/right, one click per notch.
    std::int32_t& remainder = e.horizontal ? h_remainder_ : v_remainder_;
    const std::int32_t notches = take_wheel_notches(e.amount, remainder);
    unsigned button = 0;
    if (e.horizontal)
      button = notches > 0 ? 7 : 6;
    else
      button = notches > 0 ? 4 : 5;
    for (std::int32_t i = 0; i < (notches < 0 ? -notches : notches); ++i) {
      XTestFakeButtonEvent(d_, button, True, CurrentTime);
      XTestFakeButtonEvent(d_, button, False, CurrentTime);
    }
  }

  x11::DisplayPtr display_;
  ::Display* d_;
  std::int32_t v_remainder_ = 0, h_remainder_ = 0;
};

}  // namespace

ondix::Result<std::unique_ptr<InputInjector>, InputError> create_input_injector(
    const std::string& x_display) {
  auto display = x11::open_display(x_display);
  if (!display) return ondix::err(InputError::os(display.error()));
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display->get(), &event_base, &error_base, &major, &minor))
    return ondix::err(InputError::permission_denied());
  auto injector = TrackingInjector::create(std::make_unique<XTestBackend>(std::move(*display)));
  if (!injector) return ondix::err(injector.error());
  return std::unique_ptr<InputInjector>(std::move(*injector));
}

}  // namespace ondix::input
