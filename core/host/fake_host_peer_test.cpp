/*
 * Checks the video clock arithmetic, the error texts, and the fake session's life from offer to
 * close. The helper run() drives one coroutine to its end on a local io_context, so the session
 * test reads as plain sequential calls.
 */
#include "core/host/fake_host_peer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace ondix::host {
namespace {

using namespace std::chrono;

// The ticks are those of a 90 kHz clock, and the total is rounded down from the origin each time.
// 33,333,333 ns make 2999.99997 ticks, so 2999; 66,666,666 ns make 5999.99994, so 5999 and a gap
// of 3000. Rounding each gap by itself would lose a tick per frame.
TEST(VideoClock, FollowsCaptureTimeInWholeTicks) {
  std::optional<steady_clock::time_point> origin;
  std::uint64_t sent = 0;
  // Starting away from zero shows that the first capture becomes the origin: counted from the
  // epoch, 100 s would give 9,000,000 ticks instead of 0.
  const auto t0 = steady_clock::time_point{} + seconds(100);
  struct Case {
    nanoseconds at;
    std::uint64_t gap, ticks;
  };
  // 33,333,333 ns apart: 2999, then 3000 per frame; equal and earlier times add nothing.
  const Case cases[] = {{0ns, 0, 0},           {33333333ns, 2999, 2999}, {66666666ns, 3000, 5999},
                        {66666666ns, 0, 5999}, {10000000ns, 0, 5999},    {99999999ns, 3000, 8999}};
  for (const auto& c : cases) {
    const auto s = step_video_clock(origin, sent, t0 + c.at);
    EXPECT_EQ(s.gap, c.gap) << c.at.count();
    EXPECT_EQ(s.ticks, c.ticks) << c.at.count();
  }
}

TEST(HostSessionError, DisplayTexts) {
  using K = HostSessionError::Kind;
  EXPECT_EQ((HostSessionError{K::ChannelNotOpen, "control"}.text()),
            "canal `control` não está aberto");
  EXPECT_EQ((HostSessionError{K::SessionClosed, {}}.text()), "sessão encerrada");
  EXPECT_EQ((HostSessionError{K::WebRtc, "x"}.text()), "webrtc: x");
}

// The task must be able to finish with the work on this loop alone: run() returns when the loop is
// out of work, and out has to be filled by then. The restart lets the same loop serve the next
// call. Capturing by reference works because the coroutine ends before this function returns.
template <class T>
T run(boost::asio::io_context& io, Task<T> t) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> Task<void> { out.emplace(co_await std::move(t)); }, boost::asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

TEST(FakeHostPeer, HoldsCandidatesUntilAnswerAndRefusesAfterClose) {
  boost::asio::io_context io;
  auto fake = FakeHostPeer::create(io.get_executor());
  ASSERT_TRUE(run(io, fake->create_offer()).ok());
  EXPECT_TRUE(fake->local_fingerprint_text().has_value());
  ASSERT_TRUE(
      run(io, fake->add_remote_candidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", {}, 0, {}}))
          .ok());
  // Nothing is recorded yet: the candidate waits for the answer, and the next check finds it
  // applied.
  EXPECT_TRUE(fake->recorded().remote_candidates.empty());
  ASSERT_TRUE(run(io, fake->set_answer("v=0\r\n")).ok());
  EXPECT_EQ(fake->recorded().remote_candidates.size(), 1u);

  auto r = run(io, fake->send_control_message(protocol::DisplaySelect{1}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HostSessionError::Kind::ChannelNotOpen);
  fake->set_channel_open(DataChannelKind::Control, true);
  EXPECT_TRUE(run(io, fake->send_control_message(protocol::DisplaySelect{1})).ok());
  // An Annex B start code followed by the header byte of an IDR slice. The fake looks only at the
  // length.
  const std::uint8_t au[] = {0, 0, 0, 1, 0x65};
  EXPECT_TRUE(fake->write_video_frame(au, 0).ok());

  EXPECT_TRUE(run(io, fake->close()).ok());
  // A second close succeeds as well but must not post a second event; the count at the end checks
  // that.
  EXPECT_TRUE(run(io, fake->close()).ok());
  EXPECT_EQ(fake->write_video_frame(au, 1).error().kind, HostSessionError::Kind::SessionClosed);
  // try_receive runs the handler at once when an event is queued and returns false on an empty
  // queue, which ends the loop below. Two events are expected in all: ChannelOpen from opening the
  // channel and one Closed.
  int closed_events = 0;
  fake->events()->try_receive([&](rt::error_code, HostEvent e) {
    if (auto* s = std::get_if<ev::ConnectionState>(&e))
      closed_events += s->state == HostConnectionState::Closed;
  });
  // The first event queued was ChannelOpen; drain the rest.
  while (fake->events()->try_receive([&](rt::error_code, HostEvent e) {
    if (auto* s = std::get_if<ev::ConnectionState>(&e))
      closed_events += s->state == HostConnectionState::Closed;
  })) {
  }
  EXPECT_EQ(closed_events, 1);
}

}  // namespace
}  // namespace ondix::host
