/*
 * Checks the frame-rate step, the two caps, the bitrate clamp, the timing window and the
 * measurement slot against hand-picked numbers. The step tests carry one adapter through a series
 * of ticks, so each expected row depends on the target and counters the earlier rows left behind.
 * The timing test builds its frames from offsets to a single clock reading, so nothing waits and
 * the results do not depend on the machine's speed.
 */
#include "app/host/frame_rate.h"

#include <gtest/gtest.h>

namespace ondix::app::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Maxima and frame count stay zero, so trouble in the cases that use this can come only from a
// median.
FrameTimingSummary summary(float encode_p50, float send_p50) {
  FrameTimingSummary s;
  s.encode_p50_ms = encode_p50;
  s.envio_p50_ms = send_p50;
  return s;
}

TEST(FrameRateAdaptation, StepsAlongTheLadder) {
  struct Tick {
    AdaptationInput input;
    bool changed;
    std::uint32_t target;
    std::uint32_t good_ticks;
  };
  struct Case {
    const char* name;
    // Filled by position: last dropped count, media-path cap, quality cap, target, clean ticks.
    // {0, 60, 60, 60, 2} thus starts at 60 fps, one clean tick short of three. All five are
    // integers, so reordering the adapter's fields would still compile and change what the rows
    // mean.
    FrameRateAdapter start;
    std::vector<Tick> ticks;
  } cases[] = {
      {"a dropped frame steps down at once, one rung a tick, down to 15",
       {0, 60, 60, 60, 2},
       {{{std::nullopt, std::nullopt, 1}, true, 30, 0},
        {{std::nullopt, std::nullopt, 2}, true, 20, 0},
        {{std::nullopt, std::nullopt, 3}, true, 15, 0},
        {{std::nullopt, std::nullopt, 4}, false, 15, 0},
        // the counter did not rise: a clean tick
        {{std::nullopt, std::nullopt, 4}, false, 15, 1}}},
      {"slow encoding: above 0.8 × interval is trouble, exactly that is not",
       {0, 60, 60, 30, 0},
       {{{std::nullopt, summary(0.8f * (1000.0f / 30.0f), 0), 0}, false, 30, 1},
        {{std::nullopt, summary(26.7f, 0), 0}, true, 20, 0}}},
      {"sending slower than the interval is trouble",
       {0, 60, 60, 30, 0},
       {{{std::nullopt, summary(0, 33.3f), 0}, false, 30, 1},
        {{std::nullopt, summary(0, 33.4f), 0}, true, 20, 0}}},
      {"loss of exactly 5 % is not trouble, above it is",
       {0, 60, 60, 30, 0},
       {{{0.05, std::nullopt, 0}, false, 30, 1}, {{0.0501, std::nullopt, 0}, true, 20, 0}}},
      {"three clean ticks climb one rung, up to the cap",
       {0, 60, 60, 20, 0},
       {{{}, false, 20, 1},
        {{}, false, 20, 2},
        {{}, true, 30, 0},
        {{}, false, 30, 1},
        {{}, false, 30, 2},
        {{}, true, 60, 0},
        {{}, false, 60, 1},
        {{}, false, 60, 2},
        {{}, false, 60, 3},
        {{}, false, 60, 4}}},
      {"a cap between two rungs stops the climb at the cap",
       {0, 60, 25, 20, 2},
       {{{}, true, 25, 0}, {{}, false, 25, 1}, {{}, false, 25, 2}, {{}, false, 25, 3}}},
      {"at the cap of 15 nothing changes",
       {0, 15, 60, 15, 0},
       {{{}, false, 15, 1}, {{}, false, 15, 2}, {{}, false, 15, 3}}},
  };
  for (auto& c : cases) {
    // Copied once per case, not per tick: the climb from 20 to 30 needs three clean ticks to add
    // up.
    FrameRateAdapter a = c.start;
    for (std::size_t i = 0; i < c.ticks.size(); ++i) {
      const auto& t = c.ticks[i];
      // At a target of 30 the interval is 33.33 ms, so the encode limit is 26.67 ms: 26.7 steps
      // down. Sending is held against the whole interval: 33.3 passes, 33.4 does not.
      auto r = adapt_frame_rate(a, t.input);
      EXPECT_EQ(r.changed, t.changed) << c.name << " tick " << i;
      EXPECT_EQ(r.target, t.target) << c.name << " tick " << i;
      EXPECT_EQ(a.target_fps, t.target) << c.name << " tick " << i;
      // A climb puts the count back to 0, but at the cap it runs on past three, as the rows ending
      // in 3 and 4 at 60 fps show.
      EXPECT_EQ(a.good_ticks, t.good_ticks) << c.name << " tick " << i;
    }
  }
}

// quality.set keeps the clean count: a path that has been clean all along climbs at the next
// clean tick once the cap is raised.
TEST(FrameRateAdaptation, ARaisedQualityCapClimbsAtTheNextCleanTick) {
  FrameRateAdapter a{0, 60, 60, 30, 0};
  EXPECT_FALSE(apply_quality_cap(a, 30).changed);
  EXPECT_EQ(a.quality_cap_fps, 30u);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(adapt_frame_rate(a, {}).changed);
  EXPECT_EQ(a.good_ticks, 4u);
  auto raised = apply_quality_cap(a, 0);
  EXPECT_FALSE(raised.changed);  // quality.set never raises the target itself
  EXPECT_EQ(a.quality_cap_fps, 60u);
  // Fifth clean tick in a row: the count is already past three and the lower cap is now 60, so one
  // tick suffices for 30 to 60.
  auto r = adapt_frame_rate(a, {});
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.target, 60u);
}

TEST(FrameRateAdaptation, QualityAndMediaPathCaps) {
  struct Case {
    std::uint32_t target, path_cap, max_fps;
    std::uint32_t cap, new_target;
    bool changed;
  } cases[] = {
      {30, 60, 0, 60, 30, false}, {30, 60, 10, 15, 15, true},  {30, 60, 100, 60, 30, false},
      {30, 60, 20, 20, 20, true}, {20, 60, 20, 20, 20, false}, {60, 30, 45, 45, 30, true},
  };
  for (auto c : cases) {
    // In the row {60, 30, 45} the quality cap is stored as 45, yet the target falls to 30, the
    // lower of the two caps.
    FrameRateAdapter a{0, c.path_cap, 60, c.target, 2};
    auto r = apply_quality_cap(a, c.max_fps);
    EXPECT_EQ(a.quality_cap_fps, c.cap) << c.max_fps;
    EXPECT_EQ(r.target, c.new_target) << c.max_fps;
    EXPECT_EQ(r.changed, c.changed) << c.max_fps;
    EXPECT_EQ(a.good_ticks, 2u);
  }
  struct Kbps {
    std::uint32_t in, out;
  } rates[] = {{0, 12000}, {500, 1000}, {1000, 1000}, {8000, 8000}, {50000, 20000}};
  for (auto k : rates) EXPECT_EQ(quality_bitrate_kbps(k.in), k.out) << k.in;

  FrameRateAdapter a{0, 30, 60, 30, 2};
  auto direct = apply_media_path_cap(a, false);
  EXPECT_TRUE(direct.changed);
  EXPECT_EQ(direct.target, 60u);
  EXPECT_EQ(a.good_ticks, 0u);
  // Set directly so that the target stays at 60; apply_quality_cap would already lower it to 20
  // and leave the relay call nothing to show.
  a.quality_cap_fps = 20;
  auto relay = apply_media_path_cap(a, true);
  EXPECT_EQ(relay.target, 20u);
  EXPECT_EQ(a.media_path_cap_fps, 30u);
}

TEST(FrameTiming, SummarisesAfterThePeriodAndStartsOver) {
  FrameTimingWindow w;
  const auto t0 = Clock::now();
  // 150 frames at 30 per second, 4 ms encode and 1 ms send each, plus one slow frame.
  for (int i = 0; i < 150; ++i) {
    // The last frame is captured at 149 × 33.33 = 4966.67 ms and sent 5 ms later, still short of 5
    // s, so no summary falls due inside the loop.
    const auto cap = t0 + i * 33'333'333ns;
    const auto enc = cap + (i == 7 ? 20ms : 4ms);
    record_frame_timing(w, cap, enc, enc + 1ms);
    EXPECT_FALSE(summarize_measurement(w, enc + 1ms, 5s)) << i;
  }
  // Due exactly 5 s after the first capture; a window counted from the first send, at 5 ms, would
  // still return nothing. 150 frames over 5 s give 30 fps.
  auto s = summarize_measurement(w, t0 + 5s, 5s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->quadros, 150u);
  EXPECT_NEAR(s->fps, 30.0f, 0.01f);
  EXPECT_NEAR(s->encode_p50_ms, 4.0f, 0.001f);
  EXPECT_NEAR(s->encode_max_ms, 20.0f, 0.001f);
  EXPECT_NEAR(s->envio_p50_ms, 1.0f, 0.001f);
  EXPECT_NEAR(s->captura_envio_max_ms, 21.0f, 0.001f);
  EXPECT_FALSE(w.started);
  EXPECT_TRUE(w.encode_ms.empty());

  // One frame: medians and maxima are that frame's; a time running backwards counts as 0.
  record_frame_timing(w, t0 + 10s, t0 + 10s + 3ms, t0 + 10s + 2ms);
  // The first summary cleared the start, so this window counts from 10 s and is due at 15 s.
  auto one = summarize_measurement(w, t0 + 15s, 5s);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->quadros, 1u);
  EXPECT_NEAR(one->encode_p50_ms, 3.0f, 0.001f);
  EXPECT_EQ(one->envio_p50_ms, 0.0f);
  EXPECT_NEAR(one->captura_envio_p50_ms, 2.0f, 0.001f);

  MeasurementSlot slot;
  slot.put(*s);
  slot.put(*one);
  EXPECT_EQ(slot.take()->quadros, 1u);
  EXPECT_FALSE(slot.take());
}

}  // namespace
}  // namespace ondix::app::host
