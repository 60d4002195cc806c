/*
 * A token bucket over on/off changes: handing a value on costs one token, and a change that finds
 * none waits in a single slot. Time is passed in by the caller, so the outcome depends only on the
 * calls made.
 */
#include "app/host/recording_notice_gate.h"

#include <algorithm>

namespace ondix::app::host {

void RecordingNoticeGate::refill(Clock::time_point now) {
  // The first call, or a time before the mark, only sets the mark and adds nothing.
  if (!refilled_at_ || now < *refilled_at_) {
    refilled_at_ = now;
    return;
  }
  const auto steps = (now - *refilled_at_) / kRefill;
  if (steps <= 0) return;
  // A full bucket discards leftover time, while a partial one keeps it: from a mark at 0 ms, a
  // call at 1500 ms adds one token and moves the mark to 1000 ms.
  if (tokens_ + steps >= kBurst) {
    tokens_ = kBurst;
    refilled_at_ = now;
  } else {
    tokens_ += static_cast<int>(steps);
    *refilled_at_ += steps * std::chrono::duration_cast<Clock::duration>(kRefill);
  }
}

std::optional<bool> RecordingNoticeGate::offer(bool active, Clock::time_point now) {
  refill(now);
  // Going back to the shown value also cancels a waiting change, at no cost in tokens.
  if (active == shown_) {
    held_.reset();
    return std::nullopt;
  }
  if (tokens_ > 0) {
    --tokens_;
    shown_ = active;
    held_.reset();
    return active;
  }
  held_ = active;
  hold_seen_ = true;
  return std::nullopt;
}

std::optional<bool> RecordingNoticeGate::due(Clock::time_point now) {
  if (!held_) return std::nullopt;
  refill(now);
  if (tokens_ <= 0) return std::nullopt;
  --tokens_;
  shown_ = *held_;
  held_.reset();
  return shown_;
}

bool RecordingNoticeGate::take_first_hold() {
  if (!hold_seen_ || hold_reported_) return false;
  hold_reported_ = true;
  return true;
}

}  // namespace ondix::app::host
