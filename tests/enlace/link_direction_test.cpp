#include "link_direction.h"

#include <gtest/gtest.h>

namespace ondix::tests::enlace {
namespace {

using std::chrono::milliseconds;

const Clock::time_point t0{};

TEST(LinkDirection, BottleneckSendsAtItsRateAndDropsWhatWouldWaitLongerThanTheBuffer) {
  // 1000-byte packets at 8 Mbit/s: one millisecond each.
  LinkDirection d({.rate_bps = 8'000'000, .buffer = milliseconds(80), .delay = milliseconds(40)},
                  1);
  std::vector<Clock::time_point> exits;
  for (int i = 0; i < 100; ++i)
    if (auto e = d.offer(1000, t0)) exits.push_back(*e);
  // The packet that finds 80 ms ahead of it still goes; the next one would wait 81.
  ASSERT_EQ(exits.size(), 81u);
  EXPECT_EQ(d.counts().dropped_packets, 19u);
  for (std::size_t i = 0; i < exits.size(); ++i)
    EXPECT_EQ(exits[i], t0 + milliseconds(40 + 1 + static_cast<int>(i)));
  // Once the queue has drained, a packet waits for nothing but its own sending.
  EXPECT_EQ(d.offer(1000, t0 + milliseconds(500)), t0 + milliseconds(541));
}

TEST(LinkDirection, WithoutARateOnlyTheDelayHoldsAPacket) {
  LinkDirection d({.delay = milliseconds(20)}, 1);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(d.offer(1500, t0), t0 + milliseconds(20));
  EXPECT_EQ(d.counts().dropped_packets, 0u);
  EXPECT_EQ(d.counts().offered_bytes, 1'500'000u);
}

TEST(LinkDirection, JitterSpreadsTheDelayButNeverReorders) {
  LinkDirection d({.delay = milliseconds(50), .jitter = milliseconds(15)}, 7);
  // A packet a millisecond: jitter would reorder them, the link holds each behind the one before.
  Clock::time_point last{};
  for (int i = 0; i < 5000; ++i) {
    const auto at = t0 + milliseconds(i);
    const auto e = d.offer(1200, at);
    ASSERT_TRUE(e);
    ASSERT_GE(*e, last);
    ASSERT_GE(*e - at, milliseconds(35));
    last = *e;
  }
  // Packets further apart than the jitter's span: each one's delay spans 35..65 ms.
  Clock::duration shortest = Clock::duration::max(), longest{};
  for (int i = 0; i < 2000; ++i) {
    const auto at = t0 + milliseconds(10'000 + 31 * i);
    const auto e = d.offer(1200, at);
    ASSERT_TRUE(e);
    shortest = std::min(shortest, *e - at);
    longest = std::max(longest, *e - at);
  }
  EXPECT_GE(shortest, milliseconds(35));
  EXPECT_LT(shortest, milliseconds(36));
  EXPECT_GT(longest, milliseconds(64));
  EXPECT_LE(longest, milliseconds(65));
}

TEST(LinkDirection, LossTakesItsShareAtRandom) {
  LinkDirection d({.loss = 0.02}, 3);
  for (int i = 0; i < 100'000; ++i) d.offer(100, t0 + milliseconds(i));
  EXPECT_GT(d.counts().lost_packets, 1'700u);
  EXPECT_LT(d.counts().lost_packets, 2'300u);
  EXPECT_EQ(d.counts().offered_packets, 100'000u);
}

}  // namespace
}  // namespace ondix::tests::enlace
