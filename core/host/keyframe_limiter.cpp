/*
 * Grants, defers or absorbs key-frame requests, and recognises payloads that begin a key frame.
 * `request` starts a wait, `due` ends or prolongs it, and `key_frame_sent` can cancel it while the
 * timer keeps running. All three share the time of the last key frame.
 */
#include "core/host/keyframe_limiter.h"

namespace ondix::host {

KeyframeLimiter::Decision KeyframeLimiter::request(Clock::time_point now) {
  if (pending_since_) return {};  // joins the deferred one
  if (!last_key_ || now - *last_key_ >= min_interval_) {
    last_key_ = now;
    return {true, std::nullopt};
  }
  pending_since_ = now;
  // A timer can outlive the request it was set for; a new request then relies on it, and `due`
  // re-arms if it fires early.
  if (timer_set_) return {};
  timer_set_ = true;
  return {false, *last_key_ + min_interval_};
}

KeyframeLimiter::Decision KeyframeLimiter::due(Clock::time_point now) {
  timer_set_ = false;
  if (!pending_since_) return {};
  if (last_key_ && now - *last_key_ < min_interval_) {
    timer_set_ = true;
    return {false, *last_key_ + min_interval_};
  }
  pending_since_.reset();
  last_key_ = now;
  return {true, std::nullopt};
}

void KeyframeLimiter::key_frame_sent(Clock::time_point at) {
  if (!last_key_ || at > *last_key_) last_key_ = at;
  if (pending_since_ && at >= *pending_since_) pending_since_.reset();
}

bool starts_key_frame(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return false;
  constexpr std::uint8_t kIdr = 5, kSps = 7, kStapA = 24, kFuA = 28;
  const auto key = [](std::uint8_t type) { return type == kIdr || type == kSps; };
  const std::uint8_t type = payload[0] & 0x1f;
  // Bytes 1 and 2 hold the first aggregated unit's size, so its header is byte 3.
  if (type == kStapA) return payload.size() > 3 && key(payload[3] & 0x1f);
  if (type == kFuA) return payload.size() > 1 && (payload[1] & 0x80) && key(payload[1] & 0x1f);
  return key(type);
}

}  // namespace ondix::host
