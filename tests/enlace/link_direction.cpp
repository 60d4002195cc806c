#include "link_direction.h"

#include <algorithm>

namespace ondix::tests::enlace {

LinkDirection::LinkDirection(DirectionSettings settings, std::uint64_t seed)
    : settings_(settings), random_(seed) {}

std::optional<Clock::time_point> LinkDirection::offer(std::size_t bytes, Clock::time_point now) {
  counts_.offered_packets += 1;
  counts_.offered_bytes += bytes;
  if (settings_.loss > 0 &&
      std::uniform_real_distribution<double>(0, 1)(random_) < settings_.loss) {
    counts_.lost_packets += 1;
    return std::nullopt;
  }
  Clock::time_point sent = now;
  if (settings_.rate_bps > 0) {
    const Clock::time_point start = std::max(now, busy_until_);
    // The wait in the queue is the sending time of what is ahead of the packet.
    if (start - now > settings_.buffer) {
      counts_.dropped_packets += 1;
      return std::nullopt;
    }
    const auto sending = std::chrono::nanoseconds(
        static_cast<std::int64_t>(bytes * 8 * 1'000'000'000ULL / settings_.rate_bps));
    busy_until_ = start + sending;
    sent = busy_until_;
  }
  auto delay = std::chrono::duration_cast<Clock::duration>(settings_.delay);
  if (settings_.jitter.count() > 0) {
    const auto j = settings_.jitter.count();
    delay += std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(-j, j)(random_));
  }
  // A link keeps the order of what it carries: jitter only ever holds a packet back behind the
  // one before it, and a delay is never negative.
  const Clock::time_point exit =
      std::max({sent + std::max(delay, Clock::duration::zero()), last_exit_});
  last_exit_ = exit;
  return exit;
}

void LinkDirection::delivered(std::size_t bytes) {
  counts_.delivered_packets += 1;
  counts_.delivered_bytes += bytes;
}

}  // namespace ondix::tests::enlace
