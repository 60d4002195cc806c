/*
 * Turns packet sizes and a rate into departure times by keeping one time up to which everything
 * sent is paid for. `release_at` reads that time, `sent` and `charge` push it forward, and a large
 * backlog raises the rate that `sent` charges at. A separate token bucket limits retransmissions.
 */
#include "core/host/pacer.h"

#include <algorithm>
#include <cmath>

namespace ondix::host {

std::uint64_t pacing_rate_bps(std::uint32_t target_kbps, bool probing) {
  const double factor = probing ? kProbingPacingFactor : kPacingFactor;
  return static_cast<std::uint64_t>(std::llround(target_kbps * 1000.0 * factor));
}

std::uint64_t Pacer::clearing_rate(std::uint64_t backlog) const {
  const auto window_ns = std::max<std::int64_t>(limits_.max_queue_delay.count(), 1);
  return static_cast<std::uint64_t>(
      std::ceil(static_cast<double>(backlog) * 8.0 * 1e9 / static_cast<double>(window_ns)));
}

std::uint64_t Pacer::effective_rate(std::uint64_t rate_bps, std::uint64_t backlog) const {
  return std::max(
      {rate_bps, limits_.min_rate_bps, drain_rate_, clearing_rate(backlog), std::uint64_t{1}});
}

Pacer::Clock::time_point Pacer::release_at(Clock::time_point now) const {
  // With a 5 ms burst and packets paid until 7 ms, a call at 1 ms gives 2 ms.
  return std::max(now, paid_until_ - limits_.burst);
}

void Pacer::sent(Clock::time_point at, std::size_t bytes, std::uint64_t rate_bps,
                 std::uint64_t backlog) {
  // The rate that clears a backlog holds until that backlog has left: recomputed from the
  // shrinking backlog alone it would fall with every packet and the last one would wait several
  // times the bound.
  if (const auto clearing = clearing_rate(backlog); clearing > drain_rate_) {
    drain_rate_ = clearing;
    drain_left_ = backlog;
  }
  // Taken before the bytes are subtracted, so the packet that empties the backlog is still charged
  // at the raised rate.
  const std::uint64_t rate = effective_rate(rate_bps, backlog);
  drain_left_ -= std::min<std::uint64_t>(drain_left_, bytes);
  if (drain_left_ == 0) drain_rate_ = 0;
  const auto cost = std::chrono::nanoseconds(static_cast<std::int64_t>(
      std::ceil(static_cast<double>(bytes) * 8.0 * 1e9 / static_cast<double>(rate))));
  paid_until_ = std::max(paid_until_, at) + cost;
}

void Pacer::charge(Clock::time_point at, std::size_t bytes, std::uint64_t rate_bps) {
  // A resend is not part of the queued backlog, so the drain rate and its remaining bytes stay out
  // of this.
  const std::uint64_t rate = std::max({rate_bps, limits_.min_rate_bps, std::uint64_t{1}});
  const auto cost = std::chrono::nanoseconds(static_cast<std::int64_t>(
      std::ceil(static_cast<double>(bytes) * 8.0 * 1e9 / static_cast<double>(rate))));
  paid_until_ = std::max(paid_until_, at) + cost;
}

bool RetransmitBudget::take(Clock::time_point now, std::uint64_t rate_bps) {
  const double per_second = static_cast<double>(rate_bps) * kShare / (kPacketBytes * 8.0);
  // Room for at least one token: below 192 kbit/s, 200 ms of the share is less than one packet,
  // and no request would ever pass.
  const double capacity = std::max(1.0, per_second * std::chrono::duration<double>(kBurst).count());
  if (tokens_ < 0) {
    tokens_ = capacity;
  } else if (now > at_) {
    tokens_ =
        std::min(capacity, tokens_ + per_second * std::chrono::duration<double>(now - at_).count());
  }
  at_ = std::max(at_, now);
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

}  // namespace ondix::host
