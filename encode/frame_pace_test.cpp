#include "encode/frame_pace.h"

#include <gtest/gtest.h>

#include <vector>

namespace ondix::encode {
namespace {

using namespace std::chrono_literals;

// Feeds timestamps `step` apart and returns every rate reported.
std::vector<float> run(FramePace& pace, std::chrono::nanoseconds start,
                       std::chrono::nanoseconds step, int frames) {
  std::vector<float> reported;
  for (int i = 0; i < frames; ++i) {
    if (auto rate = pace.observe(start + i * step)) reported.push_back(*rate);
  }
  return reported;
}

TEST(FramePace, SettlesOnThePacedRate) {
  struct Case {
    std::chrono::nanoseconds interval;
    float settles_at;
  };
  const Case cases[] = {
      {16'666'667ns, 60}, {33'333'333ns, 30}, {66'666'667ns, 15}, {500ms, 15}, {5ms, 60}};
  for (const Case& c : cases) {
    FramePace pace(60);
    run(pace, 0ns, c.interval, 40);
    EXPECT_NEAR(pace.applied(), c.settles_at, c.settles_at * 0.1f) << c.interval.count();
  }
}

TEST(FramePace, SteadyPaceAtTheNominalRateReportsNothing) {
  FramePace pace(60);
  EXPECT_TRUE(run(pace, 0ns, 16'666'667ns, 100).empty());
  EXPECT_EQ(pace.applied(), 60.0f);
}

TEST(FramePace, PacingJitterDoesNotKeepRetuning) {
  // 30 fps pacing whose intervals alternate 31 and 35 ms.
  FramePace pace(60);
  std::chrono::nanoseconds t{0};
  auto feed = [&](int frames) {
    int reports = 0;
    for (int i = 0; i < frames; ++i) {
      t += (i % 2 == 0) ? 31ms : 35ms;
      if (pace.observe(t)) ++reports;
    }
    return reports;
  };
  feed(100);
  EXPECT_LE(feed(300), 1);
  EXPECT_NEAR(pace.applied(), 30.3f, 30.3f * 0.06f);
}

TEST(FramePace, RepeatedOrEarlierTimestampsAreIgnored) {
  FramePace pace(60);
  run(pace, 0ns, 66'666'667ns, 40);
  const float settled = pace.applied();
  EXPECT_FALSE(pace.observe(40 * 66'666'667ns - 66'666'667ns));  // same picture again
  EXPECT_FALSE(pace.observe(1s));                                // earlier
  EXPECT_EQ(pace.applied(), settled);
}

TEST(FramePace, NominalRateBelowTheSlowestPaceBoundsBothEnds) {
  FramePace pace(10);
  run(pace, 0ns, 1s, 20);
  EXPECT_EQ(pace.applied(), 10.0f);
}

}  // namespace
}  // namespace ondix::encode
