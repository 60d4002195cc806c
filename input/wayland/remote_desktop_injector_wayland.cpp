// The Wayland half of the injector: display rectangles from the compositor's screen-cast streams
// and events sent through the host session's remote-desktop session.
#include "capture/wayland/remote_desktop.h"
#include "input/input_injector.h"
#include "input/tracking_injector.h"
#include "input/wheel_notches.h"

namespace ondix::input {

namespace {

// KEY_RESERVED: mutter makes the session's keyboard for it, then refuses the key itself (a
// warning in its log), so no client ever sees it.
constexpr std::uint32_t kSilentKey = 0;

std::uint32_t evdev_button(MouseButtonKind b) {
  switch (b) {
    case MouseButtonKind::Left:
      return capture::kBtnLeft;
    case MouseButtonKind::Right:
      return capture::kBtnRight;
    case MouseButtonKind::Middle:
      return capture::kBtnMiddle;
  }
  return capture::kBtnLeft;
}

bool holds(const capture::CompositorStream& s, std::int32_t x, std::int32_t y) {
  return x >= s.x && y >= s.y && std::int64_t{x} < std::int64_t{s.x} + s.width &&
         std::int64_t{y} < std::int64_t{s.y} + s.height;
}

class RemoteDesktopBackend final : public InjectorBackend {
 public:
  explicit RemoteDesktopBackend(capture::SharedRemoteDesktop session)
      : session_(std::move(session)), grant_(session_->input_grant()) {}

  ondix::Result<std::map<DisplayId, OutputRect>, InputError> list_output_rects() override {
    if (session_->closed()) return ondix::err(closed_error());
    std::map<DisplayId, OutputRect> rects;
    for (const auto& s : session_->streams())
      rects[s.id] = {s.x, s.y, static_cast<std::int32_t>(s.width),
                     static_cast<std::int32_t>(s.height)};
    return rects;
  }

  InputResult send(std::span<const InjectorEvent> events) override {
    if (session_->closed()) return ondix::err(closed_error());
    // Every event is tried, so that a batch of releases lets go of all it can; the first
    // failure is the result.
    InputResult result;
    for (const auto& ev : events) {
      auto r = std::visit([this](const auto& e) { return inject(e); }, ev);
      if (!r && result) result = std::move(r);
    }
    return result;
  }

 private:
  static InputError closed_error() {
    return InputError::os("sessão de área de trabalho remota encerrada pelo compositor");
  }
  static InputResult checked(Result<void, std::string> r) {
    if (!r) return ondix::err(InputError::os(r.error()));
    return {};
  }

  InputResult inject(const MoveEvent& e) {
    if (!grant_.pointer) return ondix::err(InputError::permission_denied());
    // The move lands on the stream whose place in the layout holds it, in that stream's pixels.
    for (const auto& s : session_->streams()) {
      if (holds(s, e.x, e.y))
        return checked(session_->pointer_motion_absolute(s, e.x - s.x, e.y - s.y));
    }
    return {};  // between monitors: the compositor would only clamp it somewhere else
  }
  InputResult inject(const ButtonEvent& e) {
    if (!grant_.pointer) return ondix::err(InputError::permission_denied());
    return checked(session_->pointer_button(evdev_button(e.button), e.down));
  }
  InputResult inject(const WheelEvent& e) {
    if (!grant_.pointer) return ondix::err(InputError::permission_denied());
    std::int32_t& remainder = e.horizontal ? h_remainder_ : v_remainder_;
    const std::int32_t notches = take_wheel_notches(e.amount, remainder);
    if (notches == 0) return {};  // the compositor refuses a step count of zero
    // The compositor's positive steps scroll down and right; ours scroll up and right.
    return checked(
        session_->pointer_axis_discrete(e.horizontal, e.horizontal ? notches : -notches));
  }
  InputResult inject(const KeyEvent& e) {
    if (!grant_.keyboard) return ondix::err(InputError::permission_denied());
    return checked(session_->keyboard_keycode(e.evdev, e.down));
  }

  capture::SharedRemoteDesktop session_;
  capture::InputGrant grant_;
  std::int32_t v_remainder_ = 0, h_remainder_ = 0;
};

}  // namespace

ondix::Result<std::unique_ptr<InputInjector>, InputError> create_input_injector_wayland(
    capture::SharedRemoteDesktop session) {
  if (!session) return ondix::err(InputError::os("sem sessão de área de trabalho remota"));
  const auto grant = session->input_grant();
  if (!grant.pointer && !grant.keyboard) return ondix::err(InputError::permission_denied());
  if (grant.keyboard) {
    // Mutter makes a session's virtual keyboard on its first key, and only then tells the
    // clients that the seat has a keyboard (in a session with no keyboard of its own, as a
    // headless one); keys it handles before the focused client has bound that keyboard reach
    // nobody: the first key of every new session was lost. A silent key now makes the keyboard
    // exist when the session starts, long before the controller's first key can come.
    // Best effort: a compositor that refuses the key outright (another portal backend) loses
    // nothing by it, and a closed session fails below.
    for (bool pressed : {true, false}) (void)session->keyboard_keycode(kSilentKey, pressed);
  }
  auto injector = TrackingInjector::create(std::make_unique<RemoteDesktopBackend>(session));
  if (!injector) return ondix::err(injector.error());
  return std::unique_ptr<InputInjector>(std::move(*injector));
}

}  // namespace ondix::input
