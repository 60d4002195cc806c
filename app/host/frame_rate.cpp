/*
 * Measures how long frames take and moves the target frame rate along a ladder of 15, 20, 30 and
 * 60, within two caps. Times collect in a window, which `summarize_measurement` turns into medians
 * and maxima and then empties. `adapt_frame_rate` weighs that summary with loss and drops,
 * stepping down at the first trouble and up only after three good calls. The state lives in
 * structures the caller passes, and nothing here locks.
 */
#include "app/host/frame_rate.h"

#include <algorithm>

namespace ondix::app::host {

namespace {

float millis_between(std::chrono::steady_clock::time_point from,
                     std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0.0f;
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  const auto secs = d / 1'000'000'000;
  const auto nanos = d % 1'000'000'000;
  return (static_cast<float>(secs) + static_cast<float>(nanos) / 1e9f) * 1000.0f;
}

// Sorts the caller's vector in place; an even count gives the upper middle value, so 1, 2, 3, 4
// has median 3.
std::pair<float, float> median_and_max(std::vector<float>& v) {
  if (v.empty()) return {0.0f, 0.0f};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back()};
}

std::uint32_t rung_below(std::uint32_t t) {
  if (t > 60) return 60;
  if (t > 30) return 30;
  if (t > 20) return 20;
  if (t > 15) return 15;
  return t;
}

std::uint32_t rung_above(std::uint32_t t, std::uint32_t cap) {
  if (t < 15) return 15;
  if (t < 20) return 20;
  if (t < 30) return 30;
  if (t < 60) return 60;
  return cap;
}

TargetChange set_target(FrameRateAdapter& a, std::uint32_t target) {
  if (target == a.target_fps) return {false, a.target_fps};
  a.target_fps = target;
  return {true, target};
}

}  // namespace

void record_frame_timing(FrameTimingWindow& w, std::chrono::steady_clock::time_point captured,
                         std::chrono::steady_clock::time_point encoded,
                         std::chrono::steady_clock::time_point sent) {
  if (!w.started) w.started = captured;
  w.encode_ms.push_back(millis_between(captured, encoded));
  w.send_ms.push_back(millis_between(encoded, sent));
  w.capture_to_send_ms.push_back(millis_between(captured, sent));
}

std::optional<FrameTimingSummary> summarize_measurement(FrameTimingWindow& w,
                                                        std::chrono::steady_clock::time_point now,
                                                        std::chrono::nanoseconds period) {
  if (!w.started || now - *w.started < period) return std::nullopt;
  FrameTimingSummary s;
  s.quadros = w.encode_ms.size();
  const float elapsed = millis_between(*w.started, now) / 1000.0f;
  s.fps = static_cast<float>(s.quadros) / std::max(elapsed, 0.001f);
  std::tie(s.encode_p50_ms, s.encode_max_ms) = median_and_max(w.encode_ms);
  std::tie(s.envio_p50_ms, s.envio_max_ms) = median_and_max(w.send_ms);
  std::tie(s.captura_envio_p50_ms, s.captura_envio_max_ms) = median_and_max(w.capture_to_send_ms);
  w = FrameTimingWindow{};
  return s;
}

TargetChange adapt_frame_rate(FrameRateAdapter& a, const AdaptationInput& in) {
  // The count is a running total, so only its growth since the last call means a drop.
  const bool dropped = in.dropped_frames > a.last_dropped;
  a.last_dropped = in.dropped_frames;
  const float interval = 1000.0f / static_cast<float>(std::max<std::uint32_t>(a.target_fps, 1));
  // At a target of 30 the interval is 33.3 ms, so a median encode above 26.7 ms or a median send
  // above 33.3 ms is trouble.
  const bool trouble = dropped || (in.loss && *in.loss > 0.05) ||
                       (in.summary && in.summary->encode_p50_ms > 0.8f * interval) ||
                       (in.summary && in.summary->envio_p50_ms > interval);
  if (trouble) {
    a.good_ticks = 0;
    return set_target(a, rung_below(a.target_fps));
  }
  ++a.good_ticks;
  if (a.good_ticks < 3) return {false, a.target_fps};
  const std::uint32_t cap = std::min(a.media_path_cap_fps, a.quality_cap_fps);
  // At the cap the good count is kept, so once the quality cap rises the next good call climbs at
  // once.
  if (a.target_fps >= cap) return {false, a.target_fps};
  a.good_ticks = 0;
  const std::uint32_t next = std::clamp<std::uint32_t>(
      std::max<std::uint32_t>(std::min(rung_above(a.target_fps, cap), cap), 15), 15, 60);
  return set_target(a, next);
}

TargetChange apply_media_path_cap(FrameRateAdapter& a, bool relay) {
  a.media_path_cap_fps = relay ? 30 : 60;
  a.good_ticks = 0;
  // Goes straight to the lower of the two caps, even upwards from 15 to 60.
  return set_target(a,
                    std::max<std::uint32_t>(15, std::min(a.quality_cap_fps, a.media_path_cap_fps)));
}

TargetChange apply_quality_cap(FrameRateAdapter& a, std::uint32_t max_fps) {
  a.quality_cap_fps = max_fps == 0 ? 60 : std::clamp<std::uint32_t>(max_fps, 15, 60);
  // The current target is part of the minimum, so a higher cap does not pull it up: at 20, with
  // the cap going from 30 to 60, it stays 20.
  return set_target(a, std::max<std::uint32_t>(
                           15, std::min({a.quality_cap_fps, a.media_path_cap_fps, a.target_fps})));
}

std::uint32_t quality_bitrate_kbps(std::uint32_t max_bitrate_kbps) {
  // Zero takes the default of 12000 rather than the lower bound, while 500 becomes 1000.
  return max_bitrate_kbps == 0 ? 12000 : std::clamp<std::uint32_t>(max_bitrate_kbps, 1000, 20000);
}

}  // namespace ondix::app::host
