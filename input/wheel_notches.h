// Wheel units (120 a notch) to whole notches, for platforms that scroll by notch (X11's wheel
// buttons 4-7).
#pragma once

#include <cstdint>

namespace ondix::input {

// A controller cannot make one wheel command inject more than this many clicks; a larger
// amount would keep the input thread busy injecting for minutes.
inline constexpr std::int32_t kMaxWheelNotches = 100;

// Adds `amount` to the axis's carried `remainder` and returns the whole notches in it (signed),
// at most kMaxWheelNotches either way; the rest of a partial notch stays in `remainder`, so
// fine-grained wheels scroll once their deltas add up to a notch.
inline std::int32_t take_wheel_notches(std::int32_t amount, std::int32_t& remainder) {
  std::int64_t total = std::int64_t{remainder} + amount;
  std::int64_t notches = total / 120;
  if (notches > kMaxWheelNotches) notches = kMaxWheelNotches;
  if (notches < -kMaxWheelNotches) notches = -kMaxWheelNotches;
  // What exceeds the cap is dropped, not carried: only a partial notch is kept.
  remainder = static_cast<std::int32_t>(total % 120);
  return static_cast<std::int32_t>(notches);
}

}  // namespace ondix::input
