#include "app/host/frame_budget.h"

#include <gtest/gtest.h>

namespace ondix::app::host {
namespace {

using namespace std::chrono_literals;
using Clock = FrameBudget::Clock;

// Pictures offered 30 times a second for `seconds`, each encoding to `bytes`: how many of them
// were encoded, and the longest wait between two of them.
struct Offered {
  int encoded = 0;
  std::chrono::milliseconds longest_gap{0};
};
Offered offer(FrameBudget& budget, Clock::time_point& t, std::uint32_t kbps, std::size_t bytes,
              int seconds) {
  Offered r;
  Clock::time_point last = t;
  for (int i = 0; i < 30 * seconds; ++i, t += 33333us) {
    if (!budget.may_encode(t, kbps)) continue;
    budget.spent(t, bytes);
    ++r.encoded;
    r.longest_gap =
        std::max(r.longest_gap, std::chrono::duration_cast<std::chrono::milliseconds>(t - last));
    last = t;
  }
  return r;
}

TEST(FrameBudget, KeepsTheFramesWithinTheTargetOverTime) {
  struct Case {
    const char* name;
    std::uint32_t kbps;
    std::size_t bytes;             // every frame's size
    int min_encoded, max_encoded;  // in 10 s of 30 pictures a second
  };
  const Case cases[] = {
      // Within their share (8.3 kB a frame at 2 Mbit/s and 30 fps): never held back.
      {"small frames", 2000, 5'000, 300, 300},
      // Noise that compresses to 300 kB at the coarsest setting: about one every 1.2 s at
      // 2 Mbit/s once the allowance is spent, the average rate at the target.
      {"incompressible frames", 2000, 300'000, 8, 10},
      // The same frames at a higher target go more often.
      {"incompressible frames, faster path", 8000, 300'000, 34, 37},
  };
  for (const auto& c : cases) {
    FrameBudget budget;
    Clock::time_point t{};
    const Offered r = offer(budget, t, c.kbps, c.bytes, 10);
    EXPECT_GE(r.encoded, c.min_encoded) << c.name;
    EXPECT_LE(r.encoded, c.max_encoded) << c.name;
    const double kbps = r.encoded * c.bytes * 8.0 / 10.0 / 1000.0;
    // Over the target by no more than the allowance and one frame, spent once in the 10 s.
    EXPECT_LE(kbps, c.kbps + (c.kbps + c.bytes * 8 / 1000.0) / 10.0) << c.name;
  }
}

TEST(FrameBudget, ABurstWithinTheAllowanceGoesAtOnceAndIdleTimeBuildsNoCredit) {
  FrameBudget budget(250ms);
  Clock::time_point t{};
  // 250 ms at 2 Mbit/s is 62.5 kB: a 60 kB frame goes, and the next waits until it is paid.
  ASSERT_TRUE(budget.may_encode(t, 2000));
  budget.spent(t, 60'000);
  EXPECT_TRUE(budget.may_encode(t + 1ms, 2000));
  budget.spent(t + 1ms, 60'000);
  EXPECT_FALSE(budget.may_encode(t + 2ms, 2000));
  // Back within the allowance, but not yet within the part of it that pictures resume at.
  EXPECT_FALSE(budget.may_encode(t + 240ms, 2000));
  EXPECT_TRUE(budget.may_encode(t + 340ms, 2000));
  // A minute of stillness: the debt is paid, but no more than that.
  t += 60s;
  ASSERT_TRUE(budget.may_encode(t, 2000));
  budget.spent(t, 60'000);
  budget.spent(t, 60'000);
  EXPECT_FALSE(budget.may_encode(t + 100ms, 2000));
}

TEST(FrameBudget, ALowerTargetSpacesTheFramesFurther) {
  FrameBudget budget;
  Clock::time_point t{};
  const Offered fast = offer(budget, t, 4000, 200'000, 5);
  const Offered slow = offer(budget, t, 1000, 200'000, 5);
  EXPECT_GT(fast.encoded, 2 * slow.encoded);
  EXPECT_GE(slow.longest_gap, 1200ms);
}

TEST(FrameBudget, ATargetThatFallsAfterALargeFrameDoesNotStretchItsWait) {
  // The first picture of a burst of noise came out at 1 MB under 2.5 Mbit/s (3.2 s of the path),
  // and the estimate then fell to 300 kbit/s: the next picture waits for the 1 MB frame's time at
  // the rate it left under, less what pictures resume at (0.6 s), not for 27 s of the lower rate.
  FrameBudget budget;
  Clock::time_point t{};
  ASSERT_TRUE(budget.may_encode(t, 2500));
  budget.spent(t, 1'000'000);
  EXPECT_FALSE(budget.may_encode(t + 2100ms, 300));
  EXPECT_FALSE(budget.may_encode(t + 2500ms, 300));
  EXPECT_TRUE(budget.may_encode(t + 2650ms, 300));
  // What is made under the lower target counts at that target: 30 kB is 0.8 s of 300 kbit/s,
  // on top of the 0.55 s still owed.
  budget.spent(t + 2650ms, 30'000);
  EXPECT_FALSE(budget.may_encode(t + 2650ms + 200ms, 300));
  EXPECT_FALSE(budget.may_encode(t + 2650ms + 600ms, 300));
  EXPECT_TRUE(budget.may_encode(t + 2650ms + 800ms, 300));
}

TEST(FrameBudget, AScrollingPageGoesAtTheFullFrameRateOnceItsFramesFit) {
  // A page scrolled by a line 30 times a second: a picture one step from the last one coded is a
  // cheap shift (12 kB, within the 16.7 kB share of 4 Mbit/s at 30 fps), one further away is coded
  // almost anew (84 kB at the coarsest quantiser), and the page's first pictures, while the
  // encoder's quantiser climbs, are 400, 300, 250 and 200 kB. Once those are paid, the page goes
  // one picture after another, within the target, rather than one in five at the edge of the
  // allowance.
  FrameBudget budget;
  Clock::time_point t{};
  const std::size_t onset[] = {400'000, 300'000, 250'000, 200'000};
  int steps = 1, coded = 0, encoded_last_second = 0;
  double bytes_sent = 0;
  for (int i = 0; i < 30 * 10; ++i, t += 33333us, ++steps) {
    if (!budget.may_encode(t, 4000)) continue;
    const std::size_t bytes = coded < 4 ? onset[coded] : steps == 1 ? 12'000 : 84'000;
    ++coded;
    budget.spent(t, bytes);
    bytes_sent += bytes;
    steps = 0;
    if (i >= 30 * 9) ++encoded_last_second;
  }
  EXPECT_GE(encoded_last_second, 29);
  EXPECT_LE(bytes_sent * 8 / 10 / 1000, 4000 + 4000 / 10);
}

}  // namespace
}  // namespace ondix::app::host
