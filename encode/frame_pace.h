// The frame rate pictures really arrive at, for OpenH264's rate control.
//
// The rate control spends bitrate ÷ frame rate on each picture. The encoder is built for the
// nominal rate (60) while the video thread paces at 15–60 and sends nothing while the screen is
// still, so at 15 frames per second a fixed rate of 60 would hand out a quarter of the bitrate.
// The estimate follows the pictures' timestamps instead: each interval is clamped to the pacing
// range (a longer gap is a pause, not a slower pace), smoothed, and reported when it moves the
// rate by more than 5 %, so pacing jitter does not keep retuning the encoder.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace ondix::encode {

class FramePace {
 public:
  // The slowest pace the video thread uses; a longer interval is taken as a pause.
  static constexpr std::uint32_t kSlowestFps = 15;

  explicit FramePace(std::uint32_t nominal_fps);

  // The timestamp of the next picture. Returns the new rate when the estimate moved enough;
  // a timestamp not after the previous one (the same picture encoded again) changes nothing.
  std::optional<float> observe(std::chrono::nanoseconds timestamp);

  // The rate last reported (the nominal rate before any).
  float applied() const { return applied_; }

 private:
  double min_interval_ns_;
  double max_interval_ns_;
  std::optional<std::chrono::nanoseconds> last_;
  double average_ns_ = 0;
  float applied_;
};

}  // namespace ondix::encode
