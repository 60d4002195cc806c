// Frame-rate adaptation of the screen video: the per-frame timing window the frame sender keeps,
// the summary made of it every 5 seconds, and the step the session runs on every 3-second tick.
//
// The target moves along the ladder 15, 20, 30, 60 frames per second: down one rung at the
// first tick that shows trouble (frames dropped before the sender, loss reported by the viewer,
// encoding or sending slower than the frame interval), up one rung after three clean ticks in a
// row, never above the lower of the media-path cap and the quality cap. Pure computations; the
// window belongs to the frame sender, the adapter to the session loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace ondix::app::host {

struct FrameTimingWindow {
  std::vector<float> encode_ms, send_ms, capture_to_send_ms;
  std::optional<std::chrono::steady_clock::time_point> started;
};

// Field names are those of the "vídeo: medição" log line.
struct FrameTimingSummary {
  std::uint64_t quadros = 0;
  float fps = 0;
  float encode_p50_ms = 0, encode_max_ms = 0;
  float envio_p50_ms = 0, envio_max_ms = 0;
  float captura_envio_p50_ms = 0, captura_envio_max_ms = 0;
};

void record_frame_timing(FrameTimingWindow& window, std::chrono::steady_clock::time_point captured,
                         std::chrono::steady_clock::time_point encoded,
                         std::chrono::steady_clock::time_point sent);

// A summary once `period` has passed since the window's first frame (the window then starts
// over with the next frame); none before.
std::optional<FrameTimingSummary> summarize_measurement(FrameTimingWindow& window,
                                                        std::chrono::steady_clock::time_point now,
                                                        std::chrono::nanoseconds period);

// The latest summary, handed from the frame sender to the session (a newer one replaces an
// unread one).
class MeasurementSlot {
 public:
  void put(const FrameTimingSummary& s) {
    std::lock_guard lock(mutex_);
    summary_ = s;
  }
  std::optional<FrameTimingSummary> take() {
    std::lock_guard lock(mutex_);
    auto out = summary_;
    summary_.reset();
    return out;
  }

 private:
  std::mutex mutex_;
  std::optional<FrameTimingSummary> summary_;
};

struct AdaptationInput {
  std::optional<double> loss;  // fraction 0..1 of video packets the viewer lost
  std::optional<FrameTimingSummary> summary;
  std::uint64_t dropped_frames = 0;  // cumulative
};

struct FrameRateAdapter {
  std::uint64_t last_dropped = 0;
  std::uint32_t media_path_cap_fps = 30;
  std::uint32_t quality_cap_fps = 60;
  std::uint32_t target_fps = 30;
  std::uint32_t good_ticks = 0;
};

struct TargetChange {
  bool changed = false;
  std::uint32_t target = 0;
};

TargetChange adapt_frame_rate(FrameRateAdapter& adapter, const AdaptationInput& input);

// The media path became known or changed: cap 30 through a relay, 60 on a direct path; the clean
// count starts over and the target is set to the new cap (at least 15).
TargetChange apply_media_path_cap(FrameRateAdapter& adapter, bool relay);

// quality.set's frame-rate cap (0: none → 60; else clamped to 15..60). The target can only go
// down here; raising waits for adaptation. The clean count is kept: it describes the path, not
// the cap, so a raised cap lets the next clean tick climb when the path has long been clean.
TargetChange apply_quality_cap(FrameRateAdapter& adapter, std::uint32_t max_fps);

// quality.set's bitrate: 0 → 12000, else clamped to 1000..20000 kbps.
std::uint32_t quality_bitrate_kbps(std::uint32_t max_bitrate_kbps);

}  // namespace ondix::app::host
