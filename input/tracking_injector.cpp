#include "input/tracking_injector.h"

#include "core/base/log.h"
#include "input/key_map.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace ondix::input {

namespace {

spdlog::logger& injector_log() { return ondix::log::get("ondix_input::injector"); }

constexpr auto kRectsMaxAge = std::chrono::seconds(2);

constexpr std::uint16_t kLeftCtrl = 224, kRightCtrl = 228, kLeftAlt = 226, kRightAlt = 230;
constexpr std::uint16_t kDelete = 76, kKeypadDelete = 99, kBackspace = 0x2A;
constexpr std::uint16_t kF1 = 0x3A, kF12 = 0x45;

// The name of the refused combination Ctrl+Alt+`code`, or none when it is not refused.
std::optional<std::string> refused_combination(std::uint16_t code) {
  if (code == kDelete || code == kKeypadDelete) return "Ctrl+Alt+Del";
  if (code == kBackspace) return "Ctrl+Alt+Backspace";
  if (code >= kF1 && code <= kF12) {
    // F1-F10 are consecutive usages, F11 and F12 follow them.
    return "Ctrl+Alt+F" + std::to_string(code - kF1 + 1);
  }
  return std::nullopt;
}

std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp<double>(v, std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

ondix::Result<std::unique_ptr<TrackingInjector>, InputError> TrackingInjector::create(
    std::unique_ptr<InjectorBackend> backend, Clock clock) {
  auto injector =
      std::unique_ptr<TrackingInjector>(new TrackingInjector(std::move(backend), std::move(clock)));
  if (auto r = injector->refresh_rects(); !r) return ondix::err(r.error());
  return injector;
}

TrackingInjector::TrackingInjector(std::unique_ptr<InjectorBackend> backend, Clock clock)
    : backend_(std::move(backend)), clock_(std::move(clock)) {}

TrackingInjector::~TrackingInjector() {
  if (auto r = release_all(); !r)
    ondix::log::get("ondix_input::x11").warn("release_all no drop falhou: {}", r.error().message());
}

InputResult TrackingInjector::refresh_rects() {
  auto rects = backend_->list_output_rects();
  if (!rects) return ondix::err(rects.error());
  output_rects_ = std::move(*rects);
  rects_refreshed_at_ = clock_();
  return {};
}

ondix::Result<OutputRect, InputError> TrackingInjector::output_rect(DisplayId display) {
  if (rects_refreshed_at_ && clock_() - *rects_refreshed_at_ <= kRectsMaxAge &&
      !output_rects_.empty()) {
    if (auto it = output_rects_.find(display); it != output_rects_.end()) return it->second;
  }
  if (auto r = refresh_rects(); !r) return ondix::err(r.error());
  if (auto it = output_rects_.find(display); it != output_rects_.end()) return it->second;
  return ondix::err(InputError::display_not_found(display));
}

InputResult TrackingInjector::move(float x, float y, DisplayId display) {
  auto rect = output_rect(display);
  if (!rect) return ondix::err(rect.error());
  const double fx = std::isnan(x) ? 0.0 : std::clamp<double>(x, 0.0, 1.0);
  const double fy = std::isnan(y) ? 0.0 : std::clamp<double>(y, 0.0, 1.0);
  const std::int32_t w = rect->width < 2 ? 1 : rect->width;
  const std::int32_t h = rect->height < 2 ? 1 : rect->height;
  const std::int64_t px =
      std::int64_t{rect->left} + std::min<std::int64_t>(w - 1, saturate(std::floor(fx * w)));
  const std::int64_t py =
      std::int64_t{rect->top} + std::min<std::int64_t>(h - 1, saturate(std::floor(fy * h)));
  // The X server takes root-window pixels directly; no normalised virtual-desktop scale.
  const InjectorEvent ev =
      MoveEvent{saturate(static_cast<double>(px)), saturate(static_cast<double>(py))};
  return backend_->send({&ev, 1});
}

InputResult TrackingInjector::button(MouseButtonKind button, bool down) {
  if (down) {
    if (!pressed_buttons_.insert(button).second) return {};
  } else {
    if (pressed_buttons_.erase(button) == 0) return {};
  }
  const InjectorEvent ev = ButtonEvent{button, down};
  return backend_->send({&ev, 1});
}

InputResult TrackingInjector::wheel(std::int32_t dx, std::int32_t dy) {
  std::vector<InjectorEvent> events;
  if (dy != 0) events.push_back(WheelEvent{false, dy});
  if (dx != 0) events.push_back(WheelEvent{true, dx});
  if (events.empty()) return {};
  return backend_->send(events);
}

InputResult TrackingInjector::key(std::uint16_t code, bool down) {
  const auto evdev = hid_usage_to_evdev(code);
  if (!evdev) return ondix::err(InputError::unmapped_key(code));
  if (down) {
    // The press that would complete a refused combination is dropped, whichever key it is: held
    // Backspace, then Ctrl, then Alt must not reach the desktop either (key repeat would then
    // deliver Ctrl+Alt+Backspace).
    if (auto combo = completes_refused_combination(code)) {
      ++blocked_;
      injector_log().debug("{} ignorado bloqueados={}", *combo, blocked_);
      return {};
    }
    pressed_keys_.insert(code);  // a key already held is sent again: repeats pass through
  } else if (pressed_keys_.erase(code) == 0) {
    return {};
  }
  ++key_events_;
  const InjectorEvent ev = KeyEvent{*evdev, down};
  return backend_->send({&ev, 1});
}

std::optional<std::string> TrackingInjector::completes_refused_combination(
    std::uint16_t code) const {
  const auto held = [&](std::uint16_t k) { return k == code || pressed_keys_.count(k) != 0; };
  if (!(held(kLeftCtrl) || held(kRightCtrl)) || !(held(kLeftAlt) || held(kRightAlt))) {
    return std::nullopt;
  }
  if (auto combo = refused_combination(code)) return combo;
  for (const std::uint16_t k : pressed_keys_) {
    if (auto combo = refused_combination(k)) return combo;
  }
  return std::nullopt;
}

InputResult TrackingInjector::release_all() {
  std::vector<InjectorEvent> events;
  const std::size_t keys = pressed_keys_.size(), buttons = pressed_buttons_.size();
  for (std::uint16_t code : std::exchange(pressed_keys_, {}))  // std::set: ascending
    if (auto evdev = hid_usage_to_evdev(code)) events.push_back(KeyEvent{*evdev, false});
  for (MouseButtonKind b : std::exchange(pressed_buttons_, {}))  // left, right, middle
    events.push_back(ButtonEvent{b, false});
  injector_log().debug("release_all teclas={} botoes={} eventos_de_tecla={}", keys, buttons,
                       key_events_);
  if (events.empty()) return {};
  return backend_->send(events);
}

}  // namespace ondix::input
