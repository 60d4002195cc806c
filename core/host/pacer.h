// When the video's RTP packets may leave: a leaky bucket that spreads a frame's packets over time
// at the pacing rate instead of handing the whole frame to the network at once. A burst of a
// frame's packets at the interface's speed overruns a slower bottleneck's buffer even when the
// average rate fits the path; spread out, the same frame passes.
//
// Pure: time and sizes come in, times go out. The GStreamer glue (gst_peer.cpp) asks
// `release_at` for each packet, waits until then in the pacing queue's own thread, sends the
// packet and reports it with `sent`. One caller at a time (the glue holds a lock).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ondix::host {

// The pacing rate is the encoder's target times this factor, a little above it: a screen's
// frames can be far larger than the target's share (a key frame, a picture that hardly
// compresses, a second of them), and sent faster than the path carries they queue at its
// bottleneck, are lost from a shallow buffer, and make a queue of the pacer's own that the
// estimate then reads as congestion, settling at half the path. A little above the target, the
// path sees an even stream that it carries whenever the estimate is right, and a small frame
// still leaves within a few milliseconds.
inline constexpr double kPacingFactor = 1.15;
// While the estimate is still looking for the path's rate (no congestion seen yet), packets go
// at twice the target: what the path then delivers shows how far the estimate may climb, as the
// probes other senders make at the start of a call do. A narrow path shows its queue at once.
inline constexpr double kProbingPacingFactor = 2.0;

// The pacing rate for an encoder target of `target_kbps`, in bits per second; `probing` as above.
std::uint64_t pacing_rate_bps(std::uint32_t target_kbps, bool probing = false);

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    // Debt the bucket may run up at once: a few packets leave back to back, which keeps the
    // waits above the scheduler's granularity without making a burst.
    std::chrono::nanoseconds burst = std::chrono::milliseconds(5);
    // A backlog is never left to wait longer than this: the rate rises to clear it in this time.
    // The frames behind a large backlog would otherwise be late by the backlog's age, and the
    // latency would grow for as long as the encoder produces more than the pace lets out. Long
    // enough that one large frame (a key frame, a picture that hardly compresses) leaves at the
    // pacing rate: raised to clear it sooner, it goes faster than the path and is lost at its
    // bottleneck. The video thread keeps the frames within the target over time, so only a
    // sudden fall of the target leaves more than that queued.
    std::chrono::nanoseconds max_queue_delay = std::chrono::seconds(2);
    // Floor of the rate (a zero or tiny rate would hold packets for seconds).
    std::uint64_t min_rate_bps = 200'000;
  };

  Pacer() = default;
  explicit Pacer(Limits limits) : limits_(limits) {}

  // The rate that packets go at: `rate_bps`, raised to the floor and to what clears `backlog`
  // bytes (the packet's own size included) within `max_queue_delay`, or a backlog that is still
  // being cleared in its time.
  std::uint64_t effective_rate(std::uint64_t rate_bps, std::uint64_t backlog) const;

  // When the next packet may leave, asked at `now`: once the debt left by the packets before it
  // is within the burst (`now` itself when it already is).
  Clock::time_point release_at(Clock::time_point now) const;

  // A packet of `bytes` left at `at` with `backlog` bytes in the queue (itself included): its
  // cost at the effective rate is added to the debt. Idle time pays the debt off but builds no
  // credit beyond it.
  void sent(Clock::time_point at, std::size_t bytes, std::uint64_t rate_bps, std::uint64_t backlog);

  // A packet of `bytes` that left at `at` by another way (a retransmission) is charged at
  // `rate_bps` like one of the pacer's own: the packets behind it wait for it, and what the
  // path is offered stays the pacing rate instead of that rate plus every resend.
  void charge(Clock::time_point at, std::size_t bytes, std::uint64_t rate_bps);

 private:
  std::uint64_t clearing_rate(std::uint64_t backlog) const;

  Limits limits_;
  // The raised rate of a backlog being cleared, and how much of that backlog is still to leave.
  std::uint64_t drain_rate_ = 0;
  std::uint64_t drain_left_ = 0;
  // The time at which everything sent so far is paid for; the debt is how far it lies ahead.
  Clock::time_point paid_until_{};
};

// How many retransmissions the path is spent on: at most a share of the pacing rate, with a
// short burst. Retransmissions leave after the pacer, at once, and are charged to it
// (`Pacer::charge`); on a lossy or overrun path each lost packet asked again adds to the load
// that loses packets, until nothing arrives whole. A request over the budget is dropped; the
// receiver asks for a key frame instead in the end.
class RetransmitBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // The share of the pacing rate, the packet size assumed (requests carry no size) and the
  // burst.
  static constexpr double kShare = 0.25;
  static constexpr std::size_t kPacketBytes = 1200;
  static constexpr std::chrono::milliseconds kBurst{200};

  // Whether one more packet may be sent again at `now`, pacing at `rate_bps`.
  bool take(Clock::time_point now, std::uint64_t rate_bps);

 private:
  double tokens_ = -1;  // packets; negative: not started
  Clock::time_point at_{};
};

}  // namespace ondix::host
