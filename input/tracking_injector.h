// The platform-neutral half of the injector: the held-key and held-button record, display
// rectangles, pointer placement and the refused combinations. The platform half (XTest) only
// lists display rectangles and sends batches of events; tests drive this class with a fake.
#pragma once

#include "input/input_injector.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>

namespace ondix::input {

// One display's rectangle in root-window pixels.
struct OutputRect {
  std::int32_t left = 0, top = 0, width = 0, height = 0;
  friend bool operator==(const OutputRect&, const OutputRect&) = default;
};

// One synthetic input before the platform converts it.
struct MoveEvent {
  std::int32_t x = 0, y = 0;  // root-window pixels
  friend bool operator==(const MoveEvent&, const MoveEvent&) = default;
};
struct ButtonEvent {
  MouseButtonKind button = MouseButtonKind::Left;
  bool down = false;
  friend bool operator==(const ButtonEvent&, const ButtonEvent&) = default;
};
struct WheelEvent {
  bool horizontal = false;
  std::int32_t amount = 0;  // 120 a notch
  friend bool operator==(const WheelEvent&, const WheelEvent&) = default;
};
struct KeyEvent {
  std::uint16_t evdev = 0;  // Linux input event code
  bool down = false;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};
using InjectorEvent = std::variant<MoveEvent, ButtonEvent, WheelEvent, KeyEvent>;

class InjectorBackend {
 public:
  virtual ~InjectorBackend() = default;
  virtual ondix::Result<std::map<DisplayId, OutputRect>, InputError> list_output_rects() = 0;
  // Sends the events in order, all together; one call per injector operation.
  virtual InputResult send(std::span<const InjectorEvent> events) = 0;
};

class TrackingInjector final : public InputInjector {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Lists the rectangles once; their error is the result.
  static ondix::Result<std::unique_ptr<TrackingInjector>, InputError> create(
      std::unique_ptr<InjectorBackend> backend, Clock clock = std::chrono::steady_clock::now);
  ~TrackingInjector() override;

  InputResult move(float x, float y, DisplayId display) override;
  InputResult button(MouseButtonKind button, bool down) override;
  InputResult wheel(std::int32_t dx, std::int32_t dy) override;
  InputResult key(std::uint16_t code, bool down) override;
  InputResult release_all() override;

  std::uint64_t blocked() const { return blocked_; }

 private:
  TrackingInjector(std::unique_ptr<InjectorBackend> backend, Clock clock);
  ondix::Result<OutputRect, InputError> output_rect(DisplayId display);
  InputResult refresh_rects();
  // The name of the refused combination that pressing `code` would make held (Ctrl, Alt and a
  // refused key, in any order), or none.
  std::optional<std::string> completes_refused_combination(std::uint16_t code) const;

  std::unique_ptr<InjectorBackend> backend_;
  Clock clock_;
  std::set<std::uint16_t> pressed_keys_;
  std::set<MouseButtonKind> pressed_buttons_;
  std::uint64_t key_events_ = 0;
  std::uint64_t blocked_ = 0;
  std::map<DisplayId, OutputRect> output_rects_;
  std::optional<std::chrono::steady_clock::time_point> rects_refreshed_at_;
};

}  // namespace ondix::input
