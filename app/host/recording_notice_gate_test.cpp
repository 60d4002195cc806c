/*
 * Drives the gate with scripted times instead of a real clock, so the refill limits are hit
 * exactly and without sleeping. The first test runs tables of steps, each on a fresh gate, and
 * compares every result and the final shown value. The second checks that a held change is
 * reported once only.
 */
#include "app/host/recording_notice_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondix::app::host {
namespace {

using namespace std::chrono_literals;
using Clock = RecordingNoticeGate::Clock;

// One step: at `at` after the start, the controller says `active` (or, with `tick`, the loop's
// tick asks for a held change); `handed` is what reaches the user then.
struct Step {
  std::chrono::milliseconds at;
  bool tick;
  bool active;
  std::optional<bool> handed;
};

TEST(RecordingNoticeGate, HandsOnChangesOnlyAndHoldsAFloodUntilATickHasRoom) {
  // In the burst case the four changes up to 3 ms use all the tokens and the mark stays at 0 ms.
  // The tick at 500 ms finds no full second, and the one at 1004 ms gains one token and hands on
  // the newest held value. In the last case the change at 1003 ms spends the token of the first
  // second and moves the mark to 1000 ms, so the next token is there at 2003 ms.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool shown_at_end;
  } cases[] = {
      {"on, repeated on, off",
       {{0ms, false, true, true}, {10ms, false, true, {}}, {20ms, false, false, false}},
       false},
      {"off before any on changes nothing", {{0ms, false, false, {}}}, false},
      {"a burst passes, the fifth change waits; the newest held value wins at the next tick",
       {{0ms, false, true, true},
        {1ms, false, false, false},
        {2ms, false, true, true},
        {3ms, false, false, false},
        {4ms, false, true, {}},
        {5ms, false, false, {}},
        {6ms, false, true, {}},
        {500ms, true, false, {}},
        {1004ms, true, false, true}},
       true},
      {"a held change taken back by the controller is dropped",
       {{0ms, false, true, true},
        {1ms, false, false, false},
        {2ms, false, true, true},
        {3ms, false, false, false},
        {4ms, false, true, {}},
        {5ms, false, false, {}},
        {2000ms, true, false, {}}},
       false},
      {"after a quiet second a change passes at once again",
       {{0ms, false, true, true},
        {1ms, false, false, false},
        {2ms, false, true, true},
        {3ms, false, false, false},
        {1003ms, false, true, true},
        {1004ms, false, false, {}},
        {2003ms, true, false, false}},
       false},
  };
  // Steps are offsets from this fixed point; only differences between times matter to the gate.
  const auto start = Clock::time_point{} + 100h;
  for (const auto& c : cases) {
    RecordingNoticeGate gate;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      const auto got = s.tick ? gate.due(start + s.at) : gate.offer(s.active, start + s.at);
      EXPECT_EQ(got, s.handed) << c.name << ", step " << i;
    }
    EXPECT_EQ(gate.shown(), c.shown_at_end) << c.name;
  }
}

TEST(RecordingNoticeGate, ReportsTheFirstHeldChangeOnce) {
  RecordingNoticeGate gate;
  const auto t = Clock::time_point{} + 1h;
  // Alternates true and false from a shown value of false, so each call is a real change and takes
  // a token. All use the same time, so nothing refills.
  for (int i = 0; i < RecordingNoticeGate::kBurst; ++i) gate.offer(i % 2 == 0, t);
  EXPECT_FALSE(gate.take_first_hold());
  gate.offer(true, t);
  EXPECT_TRUE(gate.take_first_hold());
  // Equals the shown value and clears the hold; the next call holds again, which must not be
  // reported a second time.
  gate.offer(false, t);
  gate.offer(true, t);
  EXPECT_FALSE(gate.take_first_hold());
}

}  // namespace
}  // namespace ondix::app::host
