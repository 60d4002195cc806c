#include "encode/frame_pace.h"

#include <algorithm>
#include <cmath>

namespace ondix::encode {

FramePace::FramePace(std::uint32_t nominal_fps) {
  const double fastest = std::max<std::uint32_t>(nominal_fps, 1);
  const double slowest = std::min<double>(kSlowestFps, fastest);
  min_interval_ns_ = 1e9 / fastest;
  max_interval_ns_ = 1e9 / slowest;
  applied_ = static_cast<float>(fastest);
}

std::optional<float> FramePace::observe(std::chrono::nanoseconds timestamp) {
  const auto previous = last_;
  if (previous && timestamp <= *previous) return std::nullopt;
  last_ = timestamp;
  if (!previous) return std::nullopt;
  const double interval = std::clamp(static_cast<double>((timestamp - *previous).count()),
                                     min_interval_ns_, max_interval_ns_);
  average_ns_ = average_ns_ == 0 ? interval : (3 * average_ns_ + interval) / 4;
  const float estimate = static_cast<float>(1e9 / average_ns_);
  if (std::abs(estimate - applied_) <= 0.05f * applied_) return std::nullopt;
  applied_ = estimate;
  return estimate;
}

}  // namespace ondix::encode
