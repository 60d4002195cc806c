// A controller that floods the host with input, on loopback against a real receiving peer (a
// second webrtcbin) with the host's real peer connection: the input is bounded where the
// channel's reader takes it, and the end of the session overtakes it, also while the session
// loop waits on something else.
#include "tests/host_peer/host_flood_session.h"

namespace ondix::app::host {
namespace {

using namespace testing;

// The session loop waits on the peer connection (held statistics) while the input thread is
// held inside the injector and the controller floods "control" with key messages: the reader
// still takes them (the input thread's queue fills and drops), nothing piles up ahead of it,
// and the end reaches the input thread while the loop still waits: the press being injected
// is let go, and nothing of the flood reaches the desktop.
TEST(HostInputFlood, TheReaderBoundsAFloodAndTheEndOvertakesItWhileTheLoopWaits) {
  LogCapture logs;
  FloodSession s;
  setenv("DISPLAY", s.server->display_name().c_str(), 1);
  ASSERT_TRUE(s.authenticate());
  ASSERT_TRUE(wait_until([&] { return s.held != nullptr; }, 10s));
  // The input thread started after the authentication.
  s.injected->gate.close();
  ASSERT_TRUE(wait_until(
      [&] {
        s.key(kHeldKey, true);
        return s.injected->gate.wait_until_blocked(100ms);
      },
      20s));
  s.held->hold();
  ASSERT_TRUE(wait_until([&] { return s.held->waiting(); }, 10s));

  const int flood = 3 * static_cast<int>(input::kInputQueueCapacity);
  for (int i = 0; i < flood; ++i) ASSERT_TRUE(s.key(kFloodKey, i % 2 == 0)) << i;
  EXPECT_TRUE(wait_until([&] { return logs.find("fila de entrada cheia").has_value(); }, 30s))
      << "the flood did not reach the input thread's queue while the loop waited";

  ASSERT_TRUE(s.end());
  s.injected->gate.open();
  EXPECT_TRUE(wait_until([&] { return s.injected->destroyed(); }, 10s))
      << "the input thread did not end while the loop waited";
  EXPECT_TRUE(s.held->waiting());
  // Input sent after the end is dropped where it is read.
  for (int i = 0; i < 100; ++i) s.key(kFloodKey, i % 2 == 0);
  s.held->let_go();
  EXPECT_TRUE(s.h.finished());

  const std::vector<input::InjectorEvent> expected = {input::KeyEvent{60, true},
                                                      input::KeyEvent{60, false}};
  EXPECT_EQ(s.injected->plain(), expected);
  auto summary = logs.find("entrada encerrada; teclas e botões soltos");
  ASSERT_TRUE(summary);
  EXPECT_NE(summary->find("teclas=1 "), std::string::npos) << *summary;
}

}  // namespace
}  // namespace ondix::app::host
