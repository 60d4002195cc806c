/*
 * Tracks what sent frames still owe, in bits and in seconds, and holds pictures back while the
 * smaller is too large. `may_encode` must come before `spent`, which divides by the target it
 * stored.
 */
#include "app/host/frame_budget.h"

#include <algorithm>

namespace ondix::app::host {

void FrameBudget::pay(Clock::time_point now) {
  if (now > paid_at_) {
    const double seconds = std::chrono::duration<double>(now - paid_at_).count();
    debt_bits_ = std::max(0.0, debt_bits_ - seconds * kbps_ * 1000.0);
    debt_s_ = std::max(0.0, debt_s_ - seconds);
  }
  paid_at_ = std::max(paid_at_, now);
}

bool FrameBudget::may_encode(Clock::time_point now, std::uint32_t kbps) {
  // Paid before the target changes, so time already passed counts at the old rate.
  pay(now);
  kbps_ = std::max<std::uint32_t>(kbps, 1);
  const double owed_s = std::min(debt_bits_ / (kbps_ * 1000.0), debt_s_);
  const double allowance_s = std::chrono::duration<double>(allowance_).count();
  // With 1000 ms allowed, waiting starts above 1 s owed and ends at 0.6 s.
  holding_ = owed_s > (holding_ ? kResume * allowance_s : allowance_s);
  return !holding_;
}

void FrameBudget::spent(Clock::time_point now, std::size_t bytes) {
  pay(now);
  const double bits = static_cast<double>(bytes) * 8.0;
  debt_bits_ += bits;
  debt_s_ += bits / (kbps_ * 1000.0);
}

}  // namespace ondix::app::host
