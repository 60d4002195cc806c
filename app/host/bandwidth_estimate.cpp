#include "app/host/bandwidth_estimate.h"

#include <algorithm>
#include <cmath>

namespace ondix::app::host {

namespace {

using std::chrono::milliseconds;

constexpr std::int64_t kMs = 1'000'000;
// Packets sent within this span of a group's first one form one group (a frame's burst).
constexpr std::int64_t kGroupSpanNs = 5 * kMs;
// Groups whose delay trend is fitted, and the smoothing of the accumulated delay.
constexpr std::size_t kTrendWindow = 20;
constexpr double kSmoothing = 0.9;
constexpr double kTrendGain = 4.0;
// The adaptive threshold: its bounds and how fast it follows the trend upward and downward.
constexpr double kThresholdMin = 6, kThresholdMax = 600;
constexpr double kThresholdUp = 0.0087, kThresholdDown = 0.039;
// How long the trend must stay above the threshold before it counts as overuse.
constexpr double kOveruseMs = 10;
constexpr double kDecreaseFactor = 0.85;
constexpr double kGrowthPerSecond = 1.08;
// Until the path first shows congestion (queueing delay or loss) the estimate climbs this much
// faster a second: starting well under a wide path, 8 % a second took some 20 s of busy screen to
// reach the cap, with the picture held to the start's rate all that time. The first overuse ends
// it, as the probes that start other estimators end at the first sign of a queue.
constexpr double kStartGrowthPerSecond = 2.0;
// Growth is additive from this share of the rate at the last overuse up (below it the rate is far
// from any known limit, as after a loss-driven fall).
constexpr double kNearCapacity = 0.7;
// The received rate over this span of arrivals.
constexpr std::int64_t kReceivedWindowNs = 500 * kMs;
// A loss window closes at this many packets and this long, whichever comes last.
constexpr std::uint32_t kLossWindowPackets = 40;
constexpr milliseconds kLossWindowSpan{300};
constexpr double kLossHigh = 0.10, kLossLow = 0.02;
// Receiver reports act only without transport-wide feedback this recent.
constexpr milliseconds kFeedbackFresh{2000};
// A viewer's clock that goes back more than this starts the delay and rate figures over.
constexpr std::int64_t kClockStepNs = 1000 * kMs;
// Typical packet size, for the additive growth of about one packet per response time.
constexpr double kPacketBits = 1200 * 8;
// A gap this long between two packets reaching the viewer is the sender's idle time (between
// the frames of a screen that sends in bursts), not the path's: a path's jitter is far shorter.
constexpr std::int64_t kIdleGapNs = 100 * kMs;
// Only packets that left within this of the one before count toward the busy rate: their arrival
// spacing is the path's (or the pacer's, when the path is not full). Packets sent apart (a still
// screen's small frames) say how often the sender had something to send, not what the path
// carries, even when they arrive well within the idle gap.
constexpr std::int64_t kBackToBackNs = 10 * kMs;
// Less busy time than this in the window tells no delivery rate.
constexpr double kBusyMinSeconds = 0.05;
// The most the first congestion raises the estimate by (end_probing).
constexpr double kProbeJump = 1.5;
// Growth goes no further than this over the busy rate.
constexpr double kBusyHeadroom = 1.05;

double seconds_between(BandwidthEstimator::Clock::time_point a,
                       BandwidthEstimator::Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

std::string_view delay_signal_name(DelaySignal s) {
  switch (s) {
    case DelaySignal::Overuse:
      return "sobrecarga";
    case DelaySignal::Underuse:
      return "esvaziando";
    case DelaySignal::Normal:
      break;
  }
  return "normal";
}

BandwidthEstimator::BandwidthEstimator(std::uint32_t cap_kbps)
    : cap_kbps_(std::max(cap_kbps, kEstimateFloorKbps)),
      rate_kbps_(std::min(kEstimateStartKbps, cap_kbps_)) {}

void BandwidthEstimator::set_cap(std::uint32_t cap_kbps) {
  cap_kbps_ = std::max(cap_kbps, kEstimateFloorKbps);
  clamp();
}

std::uint32_t BandwidthEstimator::target_kbps() const {
  return static_cast<std::uint32_t>(std::lround(rate_kbps_));
}

void BandwidthEstimator::clamp() {
  rate_kbps_ = std::clamp(rate_kbps_, static_cast<double>(kEstimateFloorKbps),
                          static_cast<double>(cap_kbps_));
}

void BandwidthEstimator::on_transport_feedback(std::span<const PacketFeedback> packets,
                                               Clock::time_point now) {
  if (packets.empty()) return;
  last_feedback_ = now;
  for (const auto& p : packets) {
    if (!p.arrived_ns) continue;
    update_received(p.sent_ns, *p.arrived_ns, p.size);
    add_arrival(p.sent_ns, *p.arrived_ns);
  }
  if (first_arrival_ns_ && !received_.empty() &&
      received_.back().arrived - *first_arrival_ns_ >= kReceivedWindowNs)
    acked_kbps_ = static_cast<double>(received_bytes_) * 8.0 / (kReceivedWindowNs / kMs);
  count_loss(packets, now);
  apply_delay(now);
  clamp();
}

void BandwidthEstimator::on_receiver_report(std::optional<double> fraction_lost,
                                            std::optional<milliseconds> rtt,
                                            Clock::time_point now) {
  if (rtt) rtt_ = std::clamp(*rtt, milliseconds(1), milliseconds(2000));
  if (!fraction_lost) return;
  if (last_feedback_ && now - *last_feedback_ < kFeedbackFresh) return;
  // Without per-packet feedback there is no received rate to bound growth by: the loss alone
  // steers, growth at the multiplicative pace while the reports stay clean.
  apply_loss(std::clamp(*fraction_lost, 0.0, 1.0), now);
  if (!loss_hold_ && last_growth_) {
    const double dt = std::min(seconds_between(*last_growth_, now), 1.0);
    rate_kbps_ *= std::pow(kGrowthPerSecond, dt);
  }
  last_growth_ = now;
  clamp();
}

// --- Received rate ---

void BandwidthEstimator::update_received(std::int64_t sent, std::int64_t arrived,
                                         std::uint32_t size) {
  if (!received_.empty() && arrived < received_.back().arrived - kClockStepNs) {
    // The viewer's clock went back (its reference time wrapped): start the figures over.
    received_.clear();
    received_bytes_ = 0;
    first_arrival_ns_.reset();
    acked_kbps_.reset();
    current_.reset();
    previous_.reset();
  }
  if (!first_arrival_ns_) first_arrival_ns_ = arrived;
  const std::int64_t newest =
      received_.empty() ? arrived : std::max(arrived, received_.back().arrived);
  received_.push_back({sent, newest, size});
  received_bytes_ += size;
  while (!received_.empty() && received_.front().arrived <= newest - kReceivedWindowNs) {
    received_bytes_ -= received_.front().size;
    received_.pop_front();
  }
}

std::optional<double> BandwidthEstimator::busy_kbps() const {
  double bits = 0, seconds = 0;
  for (std::size_t i = 1; i < received_.size(); ++i) {
    const std::int64_t gap = received_[i].arrived - received_[i - 1].arrived;
    const std::int64_t sent_gap = received_[i].sent - received_[i - 1].sent;
    if (gap > kIdleGapNs || sent_gap > kBackToBackNs || sent_gap < -kBackToBackNs) continue;
    bits += received_[i].size * 8.0;
    seconds += static_cast<double>(gap) / 1e9;
  }
  if (seconds < kBusyMinSeconds) return std::nullopt;
  return bits / seconds / 1000.0;
}

std::optional<double> BandwidthEstimator::delivered_kbps() const {
  const auto busy = busy_kbps();
  if (!busy) return std::nullopt;
  return acked_kbps_ ? std::max(*acked_kbps_, *busy) : *busy;
}

// --- Delay trend ---

bool BandwidthEstimator::belongs_to_group(std::int64_t sent, std::int64_t arrived) const {
  if (sent - current_->first_sent <= kGroupSpanNs) return true;
  // A burst: sent later but delivered right behind the group, faster than it was sent (it waited
  // in a queue with it); its delay says nothing new.
  const std::int64_t arrival_delta = arrived - current_->last_arrived;
  const std::int64_t send_delta = sent - current_->last_sent;
  if (send_delta == 0) return true;
  return arrival_delta - send_delta < 0 && arrival_delta <= kGroupSpanNs &&
         arrived - current_->first_arrived < 100 * kMs;
}

void BandwidthEstimator::add_arrival(std::int64_t sent, std::int64_t arrived) {
  if (!current_) {
    current_ = Group{sent, sent, arrived, arrived};
    return;
  }
  if (sent < current_->first_sent) return;  // out of order: its group is closed
  if (belongs_to_group(sent, arrived)) {
    current_->last_sent = std::max(current_->last_sent, sent);
    current_->last_arrived = std::max(current_->last_arrived, arrived);
    return;
  }
  close_group();
  current_ = Group{sent, sent, arrived, arrived};
}

void BandwidthEstimator::close_group() {
  if (previous_) {
    const std::int64_t send_delta = current_->last_sent - previous_->last_sent;
    const std::int64_t arrival_delta = current_->last_arrived - previous_->last_arrived;
    if (arrival_delta >= 0 && send_delta > 0)
      update_trend(static_cast<double>(send_delta) / kMs, static_cast<double>(arrival_delta) / kMs,
                   static_cast<double>(current_->last_arrived) / kMs);
  }
  previous_ = current_;
}

void BandwidthEstimator::update_trend(double send_delta_ms, double arrival_delta_ms,
                                      double arrival_ms) {
  deltas_ = std::min<std::uint32_t>(deltas_ + 1, 1000);
  accumulated_ms_ += arrival_delta_ms - send_delta_ms;
  smoothed_ms_ = kSmoothing * smoothed_ms_ + (1 - kSmoothing) * accumulated_ms_;
  if (!first_arrival_ms_) first_arrival_ms_ = arrival_ms;
  trend_window_.emplace_back(arrival_ms - *first_arrival_ms_, smoothed_ms_);
  if (trend_window_.size() > kTrendWindow) trend_window_.pop_front();
  double trend = previous_trend_;
  if (trend_window_.size() == kTrendWindow) {
    double mean_x = 0, mean_y = 0;
    for (const auto& [x, y] : trend_window_) {
      mean_x += x;
      mean_y += y;
    }
    mean_x /= kTrendWindow;
    mean_y /= kTrendWindow;
    double num = 0, den = 0;
    for (const auto& [x, y] : trend_window_) {
      num += (x - mean_x) * (y - mean_y);
      den += (x - mean_x) * (x - mean_x);
    }
    if (den != 0) trend = num / den;
  }
  detect(trend, send_delta_ms, arrival_ms);
}

void BandwidthEstimator::detect(double trend, double send_delta_ms, double arrival_ms) {
  if (deltas_ < 2) {
    signal_ = DelaySignal::Normal;
    return;
  }
  const double modified = std::min<double>(deltas_, 60) * trend * kTrendGain;
  if (modified > threshold_) {
    overusing_ms_ = overusing_ms_ < 0 ? send_delta_ms / 2 : overusing_ms_ + send_delta_ms;
    ++overuse_count_;
    if (overusing_ms_ > kOveruseMs && overuse_count_ > 1 && trend >= previous_trend_) {
      overusing_ms_ = 0;
      overuse_count_ = 0;
      signal_ = DelaySignal::Overuse;
    }
  } else {
    overusing_ms_ = -1;
    overuse_count_ = 0;
    signal_ = modified < -threshold_ ? DelaySignal::Underuse : DelaySignal::Normal;
  }
  previous_trend_ = trend;

  // The threshold follows the trend's size, slowly upward and faster downward, so that a path's
  // steady jitter raises it and a real build-up still crosses it; a sudden spike is left out.
  if (!threshold_updated_ms_) threshold_updated_ms_ = arrival_ms;
  const double size = std::abs(modified);
  if (size <= threshold_ + 15) {
    const double k = size < threshold_ ? kThresholdDown : kThresholdUp;
    const double dt = std::clamp(arrival_ms - *threshold_updated_ms_, 0.0, 100.0);
    threshold_ =
        std::clamp(threshold_ + k * (size - threshold_) * dt, kThresholdMin, kThresholdMax);
  }
  threshold_updated_ms_ = arrival_ms;
}

// --- Loss ---

void BandwidthEstimator::count_loss(std::span<const PacketFeedback> packets,
                                    Clock::time_point now) {
  if (!window_start_) window_start_ = now;
  for (const auto& p : packets) {
    ++window_packets_;
    if (!p.arrived_ns) ++window_lost_;
  }
  if (window_packets_ < kLossWindowPackets || now - *window_start_ < kLossWindowSpan) return;
  const double loss = static_cast<double>(window_lost_) / window_packets_;
  window_packets_ = window_lost_ = 0;
  window_start_ = now;
  apply_loss(loss, now);
}

void BandwidthEstimator::apply_loss(double loss, Clock::time_point now) {
  loss_ = loss;
  loss_hold_ = loss >= kLossLow;
  if (loss <= kLossHigh) return;
  // Losses are reported a queue's delay late, so several windows in a row can report the loss of
  // a rate already given up: never below what the overuse rule would leave of the received rate.
  const auto delivered = delivered_kbps();
  const double floor = delivered ? std::min(rate_kbps_, kDecreaseFactor * *delivered) : 0.0;
  rate_kbps_ = std::max(rate_kbps_ * (1 - 0.5 * loss), floor);
  end_probing(delivered);
  last_decrease_ = now;
  last_growth_ = now;
}

// --- Rate ---

void BandwidthEstimator::end_probing(std::optional<double> delivered) {
  if (last_decrease_ || !delivered) return;
  // The first congestion found the path full at what it delivered while busy: the estimate
  // takes its share of that, up as well as down (it may have been well under it, probing
  // while the screen sent little), by at most half again of what it was.
  rate_kbps_ =
      std::max(rate_kbps_, std::min(kDecreaseFactor * *delivered, kProbeJump * rate_kbps_));
}

void BandwidthEstimator::apply_delay(Clock::time_point now) {
  switch (signal_) {
    case DelaySignal::Overuse: {
      // At most once a round trip: a decrease shows in the feedback only after one.
      const auto spacing = std::max<milliseconds>(rtt_, milliseconds(200));
      if (!last_decrease_ || now - *last_decrease_ >= spacing) {
        // What the path delivered while it was busy: over the window alone, a screen that
        // sends in bursts (one large frame, then nothing) would show a fraction of what the
        // path carries. A window that holds too little of it (the first packets of a frame
        // after a pause) tells nothing: the rate itself is the base then.
        const auto delivered = delivered_kbps();
        const double base = delivered.value_or(rate_kbps_);
        rate_kbps_ = std::min(rate_kbps_, kDecreaseFactor * base);
        end_probing(delivered);
        capacity_kbps_ = capacity_kbps_ ? 0.5 * *capacity_kbps_ + 0.5 * base : base;
        last_decrease_ = now;
      }
      last_growth_ = now;
      break;
    }
    case DelaySignal::Underuse:
      last_growth_ = now;  // the queue drains: hold
      break;
    case DelaySignal::Normal:
      if (loss_hold_)
        last_growth_ = now;
      else
        grow(now);
      break;
  }
}

void BandwidthEstimator::grow(Clock::time_point now) {
  if (!last_growth_) {
    last_growth_ = now;
    return;
  }
  const double dt = std::min(seconds_between(*last_growth_, now), 1.0);
  last_growth_ = now;
  if (!acked_kbps_) return;
  // The path now carries clearly more than where it last overflowed: that point is stale.
  if (capacity_kbps_ && *acked_kbps_ > 1.1 * *capacity_kbps_) capacity_kbps_.reset();
  double limit = 1.5 * *acked_kbps_ + 10;
  // While packets keep the path busy they reach the viewer at the pace they left, until the
  // path is full: then at the path's rate, which the rate does not climb past on its own (the
  // queue that would show it fills a shallow buffer and overflows before its trend is clear).
  if (const auto busy = busy_kbps()) limit = std::min(limit, kBusyHeadroom * *busy);
  if (rate_kbps_ >= limit) return;
  double grown;
  if (capacity_kbps_ && rate_kbps_ >= kNearCapacity * *capacity_kbps_) {
    const double response_s = std::chrono::duration<double>(rtt_).count() + 0.1;
    grown = rate_kbps_ + std::max(4.0, kPacketBits / 1000 / response_s) * dt;
  } else {
    grown = rate_kbps_ * std::pow(last_decrease_ ? kGrowthPerSecond : kStartGrowthPerSecond, dt);
  }
  rate_kbps_ = std::min(grown, limit);
}

// --- Episodes ---

LinkEpisodes::Change LinkEpisodes::step(const LinkSample& s) {
  const bool fell = previous_estimate_ && s.estimate_kbps < 0.7 * *previous_estimate_;
  previous_estimate_ = s.estimate_kbps;
  const bool trouble =
      (s.loss && *s.loss > 0.05) || s.nacks_per_s > 10 || s.keyframe_requests_per_s > 0.5 || fell;
  if (trouble) {
    clean_ticks_ = 0;
    if (troubled_) return Change::None;
    troubled_ = true;
    return Change::Began;
  }
  if (!troubled_ || ++clean_ticks_ < 2) return Change::None;
  troubled_ = false;
  clean_ticks_ = 0;
  return Change::Ended;
}

}  // namespace ondix::app::host
