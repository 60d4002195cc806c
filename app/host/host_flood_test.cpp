// A controller that floods the host with input or other control messages, on loopback against a
// real receiving peer (a second webrtcbin) with the host's real peer connection: what the
// channel's reader takes is bounded there, and the end of the session overtakes it, also while
// the session loop waits on something else.
#include "tests/host_peer/host_flood_session.h"

#include "core/arquivos/file_block.h"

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

// The session loop waits on the peer connection while the controller floods "control" with
// messages of the loop's own (cursor.local), more than every queue between the channel's reader
// and the loop holds: the reader takes them all without waiting, keeps what its intake holds
// and drops the rest (counted, logged once), so a key sent after the flood still reaches the
// input thread while the loop waits. The end overtakes what is queued: the loop handles none of
// the flood.
TEST(HostControlFlood, TheReaderBoundsAFloodOfControlMessagesAndTheEndOvertakesIt) {
  LogCapture input_logs;
  LogCapture peer_logs("ondix_core::host");
  LogCapture loop_logs("ondix_viewer::app::host");
  const auto loop_level = loop_logs.logger().level();
  loop_logs.logger().set_level(spdlog::level::debug);  // the loop notes each cursor.local
  FloodSession s;
  setenv("DISPLAY", s.server->display_name().c_str(), 1);
  ASSERT_TRUE(s.authenticate());
  ASSERT_TRUE(wait_until([&] { return s.held != nullptr; }, 10s));
  s.held->hold();
  ASSERT_TRUE(wait_until([&] { return s.held->waiting(); }, 10s));

  // The reader's intake, the event queue and the loop's queue, and one message in each hand
  // between them.
  const std::size_t held_at_most = ondix::host::kControlIntakeCapacity +
                                   ondix::host::kHostEventCapacity + kHostSignalQueueCapacity + 2;
  const std::size_t flood = 2 * held_at_most + 1000;
  for (std::size_t i = 0; i < flood; ++i) ASSERT_TRUE(s.cursor_local(i % 2 == 0)) << i;
  // The reader reaches this key only once it has read the whole flood.
  ASSERT_TRUE(s.key(kHeldKey, true));
  ASSERT_TRUE(s.key(kHeldKey, false));
  EXPECT_TRUE(wait_until(
      [&] {
        const auto events = s.injected->plain();
        return std::find(events.begin(), events.end(),
                         input::InjectorEvent{input::KeyEvent{60, true}}) != events.end();
      },
      30s))
      << "the reader did not get past the flood while the loop waited";
  EXPECT_TRUE(peer_logs.find("entrada do control cheia").has_value());
  EXPECT_TRUE(s.held->waiting());

  ASSERT_TRUE(s.end());
  s.held->let_go();
  EXPECT_TRUE(s.h.finished());
  EXPECT_EQ(loop_logs.count("cursor.local enabled="), 0u) << "the loop handled the flood";
  loop_logs.logger().set_level(loop_level);

  const auto summary = peer_logs.find("descartadas_fila_cheia=");
  ASSERT_TRUE(summary);
  const auto dropped =
      std::strtoull(summary->c_str() + summary->find("descartadas_fila_cheia=") + 23, nullptr, 10);
  EXPECT_GE(dropped, flood - held_at_most) << *summary;
  EXPECT_LE(dropped, flood) << *summary;
}

// A controller that sends on "file" without heeding the send window, while the session loop
// waits: the blocks fill every queue on their way to the file service and then the reader's
// intake, which holds no more: the session ends, with the reason in the log, instead of growing
// or losing file data in silence.
TEST(HostFileFlood, APeerThatOutrunsTheFileWindowEndsTheSession) {
  LogCapture peer_logs("ondix_core::host");
  LogCapture loop_logs("ondix_viewer::app::host");
  FloodSession s;
  setenv("DISPLAY", s.server->display_name().c_str(), 1);
  ASSERT_TRUE(s.authenticate());
  ASSERT_TRUE(wait_until([&] { return s.held != nullptr; }, 10s));
  s.held->hold();
  ASSERT_TRUE(wait_until([&] { return s.held->waiting(); }, 10s));

  // Empty blocks fill the event queue and the loop's queue (counted in messages), full ones the
  // reader's intake (counted in bytes), and then some.
  const std::vector<std::uint8_t> payload(ondix::arquivos::kMaxBlockPayload, 0x5A);
  const std::size_t empty = ondix::host::kHostEventCapacity + kHostSignalQueueCapacity + 2;
  const std::size_t full = ondix::host::kFileIntakeBytes / payload.size() + 16;
  for (std::uint32_t seq = 0; seq < empty + full; ++seq) {
    ASSERT_TRUE(wait_until([&] { return s.rx.buffered_amount("file") < (1u << 20); }, 20s));
    const auto block = ondix::arquivos::encode_file_block(
        7, seq, seq < empty ? std::span<const std::uint8_t>{} : std::span(payload));
    ASSERT_TRUE(s.rx.send_bytes("file", block));
  }
  EXPECT_TRUE(
      wait_until([&] { return peer_logs.find("além do controle de fluxo").has_value(); }, 30s))
      << "the reader's intake did not overrun";
  EXPECT_FALSE(s.h.finished(0s));

  s.held->let_go();
  EXPECT_TRUE(s.h.finished(60s)) << "the overrun did not end the session";
  const auto reason = loop_logs.find("enviou além do controle de fluxo; encerrando");
  ASSERT_TRUE(reason);
  EXPECT_NE(reason->find("canal=file"), std::string::npos) << *reason;
}

}  // namespace
}  // namespace ondix::app::host
