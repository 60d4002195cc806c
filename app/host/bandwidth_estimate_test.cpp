#include "app/host/bandwidth_estimate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

namespace ondix::app::host {
namespace {

using namespace std::chrono_literals;
using Clock = BandwidthEstimator::Clock;
constexpr std::int64_t kMs = 1'000'000;

// One direction of a path: a bottleneck at `kbps` with a tail-drop buffer of `buffer_ms`, a
// one-way delay with jitter that never reorders, and random loss after the bottleneck.
struct Link {
  double kbps = 100000;
  double delay_ms = 20;
  double jitter_ms = 0;
  double loss = 0;
  double buffer_ms = 80;
};

// The host's sender at the estimate (30 frames a second, each frame one burst of 1200-byte
// packets) across `Link`, and the viewer's transport-wide feedback every 50 ms, back after the
// same one-way delay; a receiver report with the round-trip time every second. Deterministic.
class Path {
 public:
  explicit Path(std::uint32_t cap = 12000) : est(cap) {}

  // Runs `seconds`; returns the estimate at the end of each second.
  std::vector<std::uint32_t> run(int seconds, const Link& link) {
    std::vector<std::uint32_t> per_second;
    for (int i = 0; i < seconds * 1000; ++i) {
      step(link);
      if ((now_ms_ % 1000) == 0) per_second.push_back(est.target_kbps());
    }
    return per_second;
  }

  // Bits sent per second over the last `seconds` of what ran.
  double offered_kbps(int seconds) const {
    std::uint64_t bytes = 0;
    for (const auto& p : sent_)
      if (p.sent_ns > (now_ms_ - seconds * 1000) * kMs) bytes += p.size;
    return static_cast<double>(bytes) * 8 / (seconds * 1000);
  }

  std::uint32_t min_target = 1u << 31, max_target = 0;
  BandwidthEstimator est;
  // Sends at this rate instead of the estimate when set (a still screen sends little).
  std::optional<double> fixed_kbps;

 private:
  struct Sent {
    std::int64_t sent_ns;
    std::int64_t known_ns;  // arrival, or when a later packet shows it lost
    std::optional<std::int64_t> arrived_ns;
    std::uint32_t size;
  };

  double random() {  // uniform in [0, 1)
    seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(seed_ >> 11) / static_cast<double>(1ull << 53);
  }

  Clock::time_point at(std::int64_t ms) const { return Clock::time_point{} + 1h + ms * 1ms; }

  void step(const Link& link) {
    const std::int64_t t = ++now_ms_ * kMs;
    if (now_ms_ % 33 == 0) send_frame(link, t);
    if (now_ms_ % 50 == 0) report(link, t);
    while (!in_flight_.empty() && in_flight_.front().first <= now_ms_) {
      est.on_transport_feedback(in_flight_.front().second, at(now_ms_));
      in_flight_.pop_front();
    }
    if (now_ms_ % 1000 == 0)
      est.on_receiver_report(
          std::nullopt, std::chrono::milliseconds(2 * std::lround(link.delay_ms)), at(now_ms_));
    min_target = std::min(min_target, est.target_kbps());
    max_target = std::max(max_target, est.target_kbps());
  }

  void send_frame(const Link& link, std::int64_t t) {
    const double kbps = fixed_kbps.value_or(est.target_kbps());
    auto bytes = static_cast<std::int64_t>(kbps * 1000 / 8 / 30);
    std::int64_t sent = t;
    while (bytes > 0) {
      const auto size = static_cast<std::uint32_t>(std::min<std::int64_t>(bytes, 1200));
      bytes -= size;
      sent += 50'000;  // the host writes a frame's packets back to back
      const std::int64_t start = std::max(sent, link_free_ns_);
      Sent p{sent, 0, std::nullopt, size};
      const std::int64_t nominal = sent + static_cast<std::int64_t>(link.delay_ms * kMs);
      if (static_cast<double>(start - sent) / kMs > link.buffer_ms) {
        p.known_ns = nominal;  // dropped at the buffer
      } else {
        link_free_ns_ = start + static_cast<std::int64_t>(size * 8.0 / link.kbps * kMs);
        const double jitter = (random() * 2 - 1) * link.jitter_ms;
        std::int64_t arrival =
            link_free_ns_ + static_cast<std::int64_t>((link.delay_ms + jitter) * kMs);
        arrival = std::max(arrival, last_arrival_ns_);
        last_arrival_ns_ = arrival;
        p.known_ns = arrival;
        if (random() >= link.loss) p.arrived_ns = arrival;
      }
      sent_.push_back(p);
    }
  }

  void report(const Link& link, std::int64_t t) {
    std::vector<PacketFeedback> packets;
    while (reported_ < sent_.size() && sent_[reported_].known_ns <= t) {
      const auto& p = sent_[reported_++];
      packets.push_back({p.sent_ns, p.arrived_ns, p.size});
    }
    if (packets.empty()) return;
    in_flight_.emplace_back(now_ms_ + std::lround(link.delay_ms), std::move(packets));
  }

  std::int64_t now_ms_ = 0;
  std::uint64_t seed_ = 0x5eed;
  std::int64_t link_free_ns_ = 0, last_arrival_ns_ = 0;
  std::vector<Sent> sent_;
  std::size_t reported_ = 0;
  std::deque<std::pair<std::int64_t, std::vector<PacketFeedback>>> in_flight_;
};

TEST(BandwidthEstimate, FollowsThePath) {
  struct Case {
    const char* name;
    Link link;
    int seconds;
    std::uint32_t low, high;  // bounds of the estimate at the end
  } cases[] = {
      {"5 Mbit/s, 40 ms: climbs from the start to just under the link",
       {5000, 40, 0, 0.005},
       60,
       3500,
       5000},
      {"2 Mbit/s, 75 ms, 2 % loss: goes under the link and stays",
       {2000, 75, 0, 0.02},
       40,
       1000,
       2200},
      {"3 Mbit/s, 50 ± 15 ms, 1 % loss", {3000, 50, 15, 0.01}, 60, 1500, 3000},
      {"15 % random loss, no bottleneck: goes down", {100000, 20, 0, 0.15}, 20, 300, 1200},
      {"5 % random loss, no bottleneck: neither climbs nor collapses",
       {100000, 20, 0, 0.05},
       20,
       1800,
       3200},
      {"1 % loss, no bottleneck: climbs to the cap", {100000, 20, 0, 0.01}, 30, 12000, 12000},
      {"jitter of ± 15 ms with no bottleneck: climbs all the same",
       {100000, 50, 15, 0},
       30,
       12000,
       12000},
  };
  for (const auto& c : cases) {
    Path path;
    path.run(c.seconds, c.link);
    const auto end = path.est.target_kbps();
    EXPECT_GE(end, c.low) << c.name;
    EXPECT_LE(end, c.high) << c.name;
    if (c.link.kbps < 10000) EXPECT_LE(path.offered_kbps(20), 1.25 * c.link.kbps) << c.name;
    EXPECT_GE(path.min_target, kEstimateFloorKbps) << c.name;
  }
}

TEST(BandwidthEstimate, GoesDownWithinASecondOfCongestionAndRecovers) {
  for (const double buffer_ms : {80.0, 300.0}) {
    Path path;
    path.run(30, {20000, 20, 0, 0, buffer_ms});
    ASSERT_EQ(path.est.target_kbps(), 12000u) << "the cap, reached on a wide path";
    const auto after = path.run(6, {2000, 20, 0, 0, buffer_ms});
    EXPECT_LE(after[0], 2000u) << "one second after the path narrowed; buffer " << buffer_ms;
    EXPECT_LE(path.offered_kbps(3), 2.0 * 1.25 * 1000) << buffer_ms;
    EXPECT_GE(after.back(), 1000u) << "no collapse below the path; buffer " << buffer_ms;
    const auto wide = path.run(45, {10000, 20, 0, 0, buffer_ms});
    EXPECT_GE(wide.back(), 6000u) << "back up once the path widens; buffer " << buffer_ms;
  }
}

// Until the first congestion the estimate climbs fast: a wide path gets its rate within seconds,
// and a narrow one is found at its first queue, then held under it.
TEST(BandwidthEstimate, ClimbsFastUntilTheFirstCongestion) {
  Path wide;
  const auto up = wide.run(6, {100000, 20, 0, 0});
  EXPECT_EQ(up.back(), 12000u) << "the cap within six seconds";
  Path narrow;
  narrow.run(15, {5000, 40, 0, 0});
  EXPECT_LE(narrow.offered_kbps(10), 1.25 * 5000);
  EXPECT_LE(narrow.est.target_kbps(), 5000u);
  EXPECT_GE(narrow.est.target_kbps(), 3000u);
}

TEST(BandwidthEstimate, StaysUnderTheCap) {
  Path path(3000);
  path.run(20, {100000, 20, 0, 0});
  EXPECT_EQ(path.max_target, 3000u);
  EXPECT_EQ(path.est.target_kbps(), 3000u);
  path.est.set_cap(1000);
  EXPECT_EQ(path.est.target_kbps(), 1000u) << "a lower cap applies at once";
  path.run(10, {100000, 20, 0, 0});
  EXPECT_EQ(path.max_target, 3000u);
  EXPECT_EQ(path.est.target_kbps(), 1000u);
  path.est.set_cap(12000);
  path.run(20, {100000, 20, 0, 0});
  EXPECT_GT(path.est.target_kbps(), 3000u) << "a raised cap lets it climb";

  EXPECT_EQ(BandwidthEstimator(1000).target_kbps(), 1000u) << "starts under a cap below the start";
  EXPECT_EQ(BandwidthEstimator(12000).target_kbps(), kEstimateStartKbps);
}

TEST(BandwidthEstimate, AStillScreenHoldsTheEstimate) {
  Path path;
  path.fixed_kbps = 150;
  path.run(30, {100000, 20, 0, 0});
  EXPECT_EQ(path.est.target_kbps(), kEstimateStartKbps)
      << "no climb without evidence, no fall without congestion";
}

TEST(BandwidthEstimate, ReceiverReportsAloneSteerByLoss) {
  struct Case {
    double loss;
    std::uint32_t low, high;  // after ten reports a second apart
  } cases[] = {{0.20, 300, 800}, {0.05, 2500, 2500}, {0.0, 5000, 5500}};
  for (const auto& c : cases) {
    BandwidthEstimator est;
    const auto t0 = Clock::time_point{} + 1h;
    for (int i = 0; i <= 10; ++i) est.on_receiver_report(c.loss, 100ms, t0 + i * 1s);
    EXPECT_GE(est.target_kbps(), c.low) << c.loss;
    EXPECT_LE(est.target_kbps(), c.high) << c.loss;
  }
  // Reports are ignored while transport-wide feedback is fresh.
  BandwidthEstimator est;
  const auto t0 = Clock::time_point{} + 1h;
  const PacketFeedback p{0, 1000, 1200};
  est.on_transport_feedback({&p, 1}, t0);
  est.on_receiver_report(0.5, 100ms, t0 + 1s);
  EXPECT_EQ(est.target_kbps(), kEstimateStartKbps);
  est.on_receiver_report(0.5, 100ms, t0 + 3s);
  EXPECT_LT(est.target_kbps(), kEstimateStartKbps);
}

// A screen that sends in bursts: one large frame after a still screen. When the queue the frame
// built shows as overuse, the rate goes to what the path delivered while the frame crossed it,
// not to the average over a window that is mostly idle, nor to a rate that counts the still
// screen's small frames (sent tens of milliseconds apart) as time the path was busy.
TEST(BandwidthEstimate, OveruseAfterAStillScreenTakesWhatThePathDeliveredWhileBusy) {
  struct Case {
    const char* name;
    std::int64_t still_spacing_ms, pause_ms;
  } cases[] = {
      {"a pause of nearly half a second before the frame", 20, 450},
      {"the frame right behind the still screen's packets", 40, 0},
  };
  for (const auto& c : cases) {
    BandwidthEstimator est;
    const auto t0 = Clock::time_point{} + 1h;
    std::int64_t sent = 0, arrived = 0;
    std::int64_t now_ms = 0;
    auto feed = [&](std::vector<PacketFeedback> packets) {
      est.on_transport_feedback(packets, t0 + std::chrono::milliseconds(now_ms));
    };
    // Two seconds of a still screen: one packet at a time, always 40 ms on the way.
    for (std::int64_t t = 0; t < 2000; t += c.still_spacing_ms) {
      sent += c.still_spacing_ms * kMs;
      arrived = sent + 40 * kMs;
      now_ms += c.still_spacing_ms;
      feed({{sent, arrived, 1200}});
    }
    sent += c.pause_ms * kMs;
    now_ms += c.pause_ms;
    arrived = sent + 40 * kMs;
    // A large frame leaves at 5.8 Mbit/s (three packets every 5 ms) into a 5 Mbit/s path: each
    // packet arrives 1.92 ms after the one before, and the queue grows.
    bool overuse = false;
    for (int group = 0; group < 200 && !overuse; ++group) {
      std::vector<PacketFeedback> packets;
      for (int k = 0; k < 3; ++k) {
        sent += 5 * kMs / 3;
        arrived += 1'920'000;
        packets.push_back({sent, arrived, 1200});
      }
      now_ms += 5;
      feed(packets);
      overuse = est.delay_signal() == DelaySignal::Overuse;
    }
    ASSERT_TRUE(overuse) << c.name << ": the queue behind the frame shows as overuse";
    ASSERT_TRUE(est.busy_kbps().has_value()) << c.name;
    EXPECT_NEAR(*est.busy_kbps(), 5000, 300) << c.name;
    EXPECT_LT(*est.received_kbps(), 4000) << c.name << ": the window holds the still screen";
    // The first congestion found the path full at 5 Mbit/s, twice the start: the estimate moves
    // up toward 0.85 × that, by at most half again.
    EXPECT_NEAR(est.target_kbps(), 1.5 * kEstimateStartKbps, 50) << c.name;
    EXPECT_FALSE(est.probing()) << c.name;
  }
}

TEST(LinkEpisodes, OneWarningPerEpisodeAndOneNoteAtItsEnd) {
  using C = LinkEpisodes::Change;
  const LinkSample calm{2500, 0.0, 1, 0};
  struct Step {
    LinkSample sample;
    C change;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"calm ticks say nothing", {{calm, C::None}, {calm, C::None}}},
      {"loss above 5 %, once; two calm ticks end it",
       {{calm, C::None},
        {{2500, 0.051, 0, 0}, C::Began},
        {{2500, 0.2, 0, 0}, C::None},
        {calm, C::None},
        {{2500, 0.06, 0, 0}, C::None},
        {calm, C::None},
        {calm, C::Ended},
        {calm, C::None}}},
      {"exactly 5 % loss is no trouble", {{{2500, 0.05, 0, 0}, C::None}}},
      {"retransmission requests", {{{2500, 0.0, 10, 0}, C::None}, {{2500, 0.0, 11, 0}, C::Began}}},
      {"key-frame requests", {{{2500, 0.0, 0, 0.5}, C::None}, {{2500, 0.0, 0, 0.7}, C::Began}}},
      {"the estimate falling below 0.7 × the last tick's",
       {{{2500, 0.0, 0, 0}, C::None},
        {{1750, 0.0, 0, 0}, C::None},
        {{1200, 0.0, 0, 0}, C::Began},
        {{1200, 0.0, 0, 0}, C::None},
        {{1300, 0.0, 0, 0}, C::Ended}}},
  };
  for (const auto& c : cases) {
    LinkEpisodes e;
    for (std::size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(e.step(c.steps[i].sample), c.steps[i].change) << c.name << ", tick " << i;
  }
}

}  // namespace
}  // namespace ondix::app::host
