// One direction of an emulated network link, as a pure computation on packet sizes and times:
// random loss on entry, a bottleneck at the link's rate whose queue holds at most `buffer` of
// sending time (tail drop: a packet that would wait longer is dropped), then a propagation delay
// with jitter that never reorders (a packet never leaves before the one ahead of it). The caller
// owns the clock and the packets; this only says when each packet leaves, or that it is lost.
// Not thread-safe: one owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>

namespace ondix::tests::enlace {

using Clock = std::chrono::steady_clock;

struct DirectionSettings {
  std::uint64_t rate_bps = 0;  // 0: no bottleneck
  std::chrono::microseconds buffer{80'000};
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};  // uniform in [-jitter, +jitter] around `delay`
  double loss = 0;                      // probability, 0..1
};

// Totals since the start; the caller takes differences for rates.
struct DirectionCounts {
  std::uint64_t offered_packets = 0, offered_bytes = 0;
  std::uint64_t lost_packets = 0;     // random loss
  std::uint64_t dropped_packets = 0;  // tail drop at the bottleneck
  std::uint64_t delivered_packets = 0, delivered_bytes = 0;
};

class LinkDirection {
 public:
  LinkDirection(DirectionSettings settings, std::uint64_t seed);

  // A packet of `bytes` enters at `now`: when it is to leave the far end, or none (lost or
  // dropped). Times given must not go backwards.
  std::optional<Clock::time_point> offer(std::size_t bytes, Clock::time_point now);

  // Counts a packet as delivered (the caller wrote it out).
  void delivered(std::size_t bytes);

  const DirectionCounts& counts() const { return counts_; }

 private:
  DirectionSettings settings_;
  std::mt19937_64 random_;
  DirectionCounts counts_;
  // When the bottleneck finishes sending what it already holds.
  Clock::time_point busy_until_{};
  Clock::time_point last_exit_{};
};

}  // namespace ondix::tests::enlace
