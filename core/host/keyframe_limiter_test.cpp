#include "core/host/keyframe_limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondix::host {
namespace {

using namespace std::chrono_literals;
using KClock = KeyframeLimiter::Clock;
const KClock::time_point kStart = KClock::time_point{} + 1000s;

// One step of a script: at `at` ms after kStart, a request ('r'), a timer firing ('d') or a key
// frame leaving ('k'); for 'r' and 'd' the decision expected (key frame now, and the wake-up asked
// for in ms after kStart, -1 for none).
struct Step {
  int at;
  char what;
  bool now = false;
  int wake = -1;
};

void run(const std::string& name, const std::vector<Step>& steps) {
  KeyframeLimiter limiter;  // 500 ms
  for (const auto& s : steps) {
    const auto at = kStart + std::chrono::milliseconds(s.at);
    if (s.what == 'k') {
      limiter.key_frame_sent(at);
      continue;
    }
    const auto d = s.what == 'r' ? limiter.request(at) : limiter.due(at);
    KeyframeLimiter::Decision want{s.now, std::nullopt};
    if (s.wake >= 0) want.wake_at = kStart + std::chrono::milliseconds(s.wake);
    EXPECT_EQ(d, want) << name << ": step at " << s.at << " '" << s.what << "'";
  }
}

TEST(KeyframeLimiter, Table) {
  run("the first request goes at once", {{0, 'r', true}});
  run("requests spaced out go each at once", {{0, 'r', true}, {600, 'r', true}, {1100, 'r', true}});
  run("a burst of requests makes one deferred key frame", {{0, 'r', true},
                                                           {100, 'r', false, 500},
                                                           {200, 'r'},
                                                           {300, 'r'},
                                                           {500, 'd', true},
                                                           {600, 'r', false, 1000},
                                                           {1000, 'd', true}});
  run("a key frame that left after the request answers it",
      {{0, 'r', true}, {100, 'r', false, 500}, {150, 'k'}, {500, 'd'}, {700, 'r', true}});
  run("a key frame that left counts as the last one",
      {{0, 'k'}, {200, 'r', false, 500}, {500, 'd', true}});
  run("a key frame leaving before the deferred time pushes the wake-up",
      {{0, 'r', true},
       {100, 'r', false, 500},
       {120, 'k'},
       {130, 'r', false},  // the timer set for 500 ms still runs
       {500, 'd', false, 620},
       {620, 'd', true}});
  run("a request after the interval of an unasked key frame goes at once",
      {{0, 'k'}, {500, 'r', true}});
  run("a timer with nothing owed does nothing", {{0, 'r', true}, {500, 'd'}});
}

TEST(KeyframeLimiter, RecognisesAKeyFrameStart) {
  struct Case {
    std::vector<std::uint8_t> payload;
    bool key;
  };
  const Case cases[] = {
      {{0x65, 0x88}, true},                    // IDR slice alone
      {{0x67, 0x42}, true},                    // SPS alone
      {{0x68, 0xce}, false},                   // PPS alone
      {{0x41, 0x9a}, false},                   // non-IDR slice
      {{0x78, 0x00, 0x0a, 0x67, 0x42}, true},  // STAP-A led by the SPS
      {{0x78, 0x00, 0x04, 0x68, 0xce}, false},
      {{0x7c, 0x85, 0x88}, true},   // FU-A, first fragment of an IDR slice
      {{0x7c, 0x05, 0x88}, false},  // FU-A, a later fragment of it
      {{0x7c, 0x81, 0x9a}, false},  // FU-A, first fragment of a P slice
      {{0x78, 0x00}, false},        // truncated
      {{}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(starts_key_frame(c.payload), c.key) << int(c.payload.empty() ? -1 : c.payload[0]);
}

TEST(KeyframeLimiter, SequenceOrderAcrossTheWrap) {
  EXPECT_TRUE(seq_before(10, 11));
  EXPECT_FALSE(seq_before(11, 10));
  EXPECT_FALSE(seq_before(7, 7));
  EXPECT_TRUE(seq_before(65530, 3));
  EXPECT_FALSE(seq_before(3, 65530));
}

}  // namespace
}  // namespace ondix::host
