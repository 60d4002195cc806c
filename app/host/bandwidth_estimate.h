// The host's estimate of the rate the path to the viewer holds: the target bitrate of the screen
// video while the session runs.
//
// Fed with the viewer's transport-wide congestion feedback (per packet: when it left the host,
// when it reached the viewer, or that it never did) and, where that feedback is missing, with the
// loss and round-trip time of its receiver reports. Two signals act on one rate:
//
// - Queueing delay. Packets are grouped by send time (5 ms bursts); for each pair of groups the
//   growth of the one-way delay is accumulated and smoothed, and the slope of its trend over the
//   last 20 groups is compared with an adaptive threshold. A rising trend (the bottleneck's queue
//   fills) is overuse: the rate drops to 0.85 × what the viewer received over the last 0.5 s
//   while packets kept arriving (idle gaps between frames left out). A
//   falling one (the queue drains) holds the rate; a flat one lets it grow.
// - Loss, over windows of at least 40 packets and 300 ms: above 10 % the rate drops by half the
//   loss fraction (not below 0.85 × the received rate: a queue's loss is reported late), from 2 %
//   to 10 % it holds, below 2 % it may grow.
//
// Growth is 8 % a second while the rate is far from where the last overuse happened (below 0.7 ×
// the rate received then, or the viewer now receiving above 1.1 × it), and about one packet per
// round trip near it; never
// beyond 1.5 × the received rate (a still screen sends little: its estimate holds instead of
// climbing without evidence), nor beyond 1.05 × the busy rate (below). Until the first
// congestion it climbs faster (probing); that congestion then moves the rate to 0.85 × the busy
// rate, up as well as down (by at most half again), as a probe's result would. The rate starts at
// 2500 kbps, never falls below 300 kbps and never exceeds the quality cap.
//
// Pure computation on the time it is given; owned by the session loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>

namespace ondix::app::host {

// One packet of a transport-wide feedback report. Times are nanoseconds on the sender's clock and
// on the viewer's clock; the two clocks are unrelated, only differences within one are used.
struct PacketFeedback {
  std::int64_t sent_ns = 0;
  std::optional<std::int64_t> arrived_ns;  // none: reported lost
  std::uint32_t size = 0;                  // bytes of payload
};

enum class DelaySignal { Normal, Overuse, Underuse };
std::string_view delay_signal_name(DelaySignal s);

inline constexpr std::uint32_t kEstimateStartKbps = 2500;
inline constexpr std::uint32_t kEstimateFloorKbps = 300;

class BandwidthEstimator {
 public:
  using Clock = std::chrono::steady_clock;

  // `cap_kbps` as `quality_bitrate_kbps` gives it.
  explicit BandwidthEstimator(std::uint32_t cap_kbps = 12000);

  // A new cap: the rate is clamped to it at once; a higher cap lets it grow.
  void set_cap(std::uint32_t cap_kbps);
  // One report's packets in sequence order, received at `now`.
  void on_transport_feedback(std::span<const PacketFeedback> packets, Clock::time_point now);
  // A receiver report's loss fraction (0..1) and round-trip time. The loss acts on the rate only
  // while no transport-wide feedback came in the last 2 s (that feedback counts loss itself).
  void on_receiver_report(std::optional<double> fraction_lost,
                          std::optional<std::chrono::milliseconds> rtt, Clock::time_point now);

  std::uint32_t target_kbps() const;
  std::uint32_t cap_kbps() const { return cap_kbps_; }
  // Still looking for the path's rate: no congestion seen yet, and under the cap.
  bool probing() const { return !last_decrease_ && rate_kbps_ < cap_kbps_; }
  // At the floor: the estimate can give up no more.
  bool at_floor() const { return rate_kbps_ <= kEstimateFloorKbps; }
  // The viewer's received rate over the last 0.5 s (none before 0.5 s of feedback).
  std::optional<double> received_kbps() const { return acked_kbps_; }
  // The rate the viewer received at over the same span, counting only packets sent within 10 ms
  // of the one before and arriving within 100 ms of it: what the path carries while it is kept
  // busy. None with less than 50 ms of it.
  std::optional<double> busy_kbps() const;
  // The loss of the last complete feedback window (0..1), or of the last receiver report.
  std::optional<double> loss() const { return loss_; }
  DelaySignal delay_signal() const { return signal_; }
  bool has_transport_feedback() const { return last_feedback_.has_value(); }

 private:
  struct Group {
    std::int64_t first_sent = 0, last_sent = 0, first_arrived = 0, last_arrived = 0;
  };

  void add_arrival(std::int64_t sent, std::int64_t arrived);
  bool belongs_to_group(std::int64_t sent, std::int64_t arrived) const;
  void close_group();
  void update_trend(double send_delta_ms, double arrival_delta_ms, double arrival_ms);
  void detect(double trend, double send_delta_ms, double arrival_ms);
  void update_received(std::int64_t sent, std::int64_t arrived, std::uint32_t size);
  void count_loss(std::span<const PacketFeedback> packets, Clock::time_point now);
  void apply_loss(double loss, Clock::time_point now);
  // The larger of the received and busy rates; none without a busy rate.
  std::optional<double> delivered_kbps() const;
  void apply_delay(Clock::time_point now);
  // At the first congestion: the rate moves toward 0.85 × what the path delivered while busy.
  void end_probing(std::optional<double> delivered);
  void grow(Clock::time_point now);
  void clamp();

  std::uint32_t cap_kbps_;
  double rate_kbps_;

  // Delay trend.
  std::optional<Group> current_, previous_;
  std::int64_t last_sent_seen_ = 0;
  std::uint32_t deltas_ = 0;
  double accumulated_ms_ = 0, smoothed_ms_ = 0;
  std::optional<double> first_arrival_ms_;
  std::deque<std::pair<double, double>> trend_window_;  // (arrival ms, smoothed delay ms)
  double previous_trend_ = 0;
  double threshold_ = 12.5;
  std::optional<double> threshold_updated_ms_;
  double overusing_ms_ = -1;
  int overuse_count_ = 0;
  DelaySignal signal_ = DelaySignal::Normal;

  // Received rate: the packets that arrived in the last 0.5 s.
  struct Received {
    std::int64_t sent = 0, arrived = 0;
    std::uint32_t size = 0;
  };
  std::deque<Received> received_;
  std::optional<std::int64_t> first_arrival_ns_;
  std::uint64_t received_bytes_ = 0;
  std::optional<double> acked_kbps_;

  // Loss window.
  std::uint32_t window_packets_ = 0, window_lost_ = 0;
  std::optional<Clock::time_point> window_start_;
  std::optional<double> loss_;
  bool loss_hold_ = false;

  // Rate control.
  std::optional<double> capacity_kbps_;  // received rate at the last overuse
  std::optional<Clock::time_point> last_growth_, last_decrease_, last_feedback_;
  std::chrono::milliseconds rtt_{100};
};

// One tick's figures of the link to the viewer, as the host's log shows them.
struct LinkSample {
  std::uint32_t estimate_kbps = 0;
  std::optional<double> loss;  // 0..1
  double nacks_per_s = 0;
  double keyframe_requests_per_s = 0;
};

// Episodes of trouble on the link, for a warning when one begins and a note when it ends (never
// one line per tick). A tick is troubled when the loss is above 5 %, the viewer asks for more than
// 10 retransmissions or 0.5 key frames a second, or the estimate fell below 0.7 × that of the tick
// before; two untroubled ticks in a row end the episode.
class LinkEpisodes {
 public:
  enum class Change { None, Began, Ended };
  Change step(const LinkSample& sample);
  bool troubled() const { return troubled_; }

 private:
  std::optional<std::uint32_t> previous_estimate_;
  bool troubled_ = false;
  int clean_ticks_ = 0;
};

}  // namespace ondix::app::host
