#include "core/host/pacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace ondix::host {
namespace {

using namespace std::chrono_literals;
using PClock = Pacer::Clock;
const PClock::time_point kT0 = PClock::time_point{} + 1000s;

// Sends `sizes` through the pacer as a queue would: every packet is queued at `arrival`, each one
// leaves at the time the pacer gives, the backlog being what is still queued. Returns the offsets
// from `arrival` at which they left.
std::vector<std::chrono::microseconds> drain(Pacer& pacer, PClock::time_point arrival,
                                             const std::vector<std::size_t>& sizes,
                                             std::uint64_t rate_bps) {
  std::uint64_t backlog = 0;
  for (auto s : sizes) backlog += s;
  std::vector<std::chrono::microseconds> out;
  PClock::time_point now = arrival;
  for (auto s : sizes) {
    now = pacer.release_at(now);
    pacer.sent(now, s, rate_bps, backlog);
    backlog -= s;
    out.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - arrival));
  }
  return out;
}

TEST(Pacer, SpreadsAFrameAtTheRate) {
  // 1200-byte packets at 9.6 Mbit/s: 1 ms each. The first six leave
  // at once (up to 5 ms of debt), the rest one a millisecond.
  Pacer pacer;
  const auto left = drain(pacer, kT0, std::vector<std::size_t>(10, 1200), 9'600'000);
  const std::vector<std::chrono::microseconds> want = {0us, 0us,    0us,    0us,    0us,
                                                       0us, 1000us, 2000us, 3000us, 4000us};
  EXPECT_EQ(left, want);
}

TEST(Pacer, IdleTimePaysTheDebtButBuildsNoCredit) {
  Pacer pacer;
  drain(pacer, kT0, std::vector<std::size_t>(10, 1200), 9'600'000);  // paid until kT0 + 10 ms
  // A second after, the same frame leaves exactly as the first did: no saved-up burst.
  const auto left = drain(pacer, kT0 + 1s, std::vector<std::size_t>(10, 1200), 9'600'000);
  EXPECT_EQ(left.back(), 4000us);
  // A frame that arrives while the last one is still being paced waits behind it.
  Pacer busy;
  drain(busy, kT0, std::vector<std::size_t>(10, 1200), 9'600'000);
  EXPECT_EQ(busy.release_at(kT0 + 2ms), kT0 + 5ms);
}

TEST(Pacer, EffectiveRate) {
  Pacer pacer;  // floor 200 kbit/s, backlog cleared within 500 ms
  struct Case {
    std::uint64_t rate, backlog, want;
  };
  const Case cases[] = {
      {4'000'000, 1200, 4'000'000},       // the pacing rate itself
      {0, 1200, 200'000},                 // no rate: the floor
      {4'000'000, 500'000, 4'000'000},    // one large frame leaves at the pacing rate
      {4'000'000, 2'000'000, 8'000'000},  // 2 MB must clear in 2 s: 8 Mbit/s
      {4'000'000, 1'000'000, 4'000'000},  // exactly what the rate clears
      {1'000'000, 1'000'000, 4'000'000}   // 1 MB backlog
  };
  for (const auto& c : cases)
    EXPECT_EQ(pacer.effective_rate(c.rate, c.backlog), c.want) << c.rate << " " << c.backlog;
}

TEST(Pacer, ABacklogLeavesWithinTheBound) {
  // 1 MB queued at 1 Mbit/s would take 8 s; it leaves within about 2 s instead.
  Pacer pacer;
  const auto left = drain(pacer, kT0, std::vector<std::size_t>(834, 1200), 1'000'000);
  EXPECT_LE(left.back(), 2020ms);
  EXPECT_GE(left.back(), 1800ms);
}

TEST(Pacer, RateFollowsTheTarget) {
  EXPECT_EQ(pacing_rate_bps(12000), 13'800'000u);
  EXPECT_EQ(pacing_rate_bps(0), 0u);
  EXPECT_EQ(pacing_rate_bps(2500), 2'875'000u);
  EXPECT_EQ(pacing_rate_bps(2500, /*probing=*/true), 5'000'000u);
}

TEST(Pacer, ARetransmissionDelaysThePacketsBehindIt) {
  // 1200-byte packets at 9.6 Mbit/s: 1 ms each. Two resends charged in the middle of a frame
  // push its last packets 2 ms later; the path sees the pacing rate, not that rate plus the
  // resends. One charged while idle costs what it takes, and builds no credit either.
  Pacer pacer;
  PClock::time_point now = kT0;
  std::uint64_t backlog = 10 * 1200;
  std::vector<std::chrono::microseconds> left;
  for (int i = 0; i < 10; ++i) {
    if (i == 6) {
      pacer.charge(now, 1200, 9'600'000);
      pacer.charge(now, 1200, 9'600'000);
    }
    now = pacer.release_at(now);
    pacer.sent(now, 1200, 9'600'000, backlog);
    backlog -= 1200;
    left.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - kT0));
  }
  const std::vector<std::chrono::microseconds> want = {0us, 0us,    0us,    0us,    0us,
                                                       0us, 3000us, 4000us, 5000us, 6000us};
  EXPECT_EQ(left, want);

  Pacer idle;
  idle.charge(kT0, 1200, 9'600'000);
  EXPECT_EQ(idle.release_at(kT0 + 10s), kT0 + 10s);
}

TEST(RetransmitBudget, SpendsAShareOfThePacingRate) {
  // At 4.8 Mbit/s a quarter is 125 packets of 1200 bytes a second, 25 at once.
  RetransmitBudget budget;
  const std::uint64_t rate = 4'800'000;
  int burst = 0;
  while (budget.take(kT0, rate)) ++burst;
  EXPECT_EQ(burst, 25);
  // A second of steady requests, one each millisecond: the share gets through, no more.
  int taken = 0;
  for (int ms = 1; ms <= 1000; ++ms)
    taken += budget.take(kT0 + std::chrono::milliseconds(ms), rate);
  EXPECT_GE(taken, 120);
  EXPECT_LE(taken, 126);
  // Quiet time refills only the burst.
  int again = 0;
  while (budget.take(kT0 + 60s, rate)) ++again;
  EXPECT_EQ(again, 25);
}

}  // namespace
}  // namespace ondix::host
