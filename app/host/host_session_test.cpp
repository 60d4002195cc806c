// The host session end to end against fakes: the session core (real), the peer connection
// (FakeHostPeer), the controller's authentication core (real ControllerPake), the screen and
// encoder (scripted), the input injector (recording).
#include "app/host/host_harness.h"
#include "app/host/host_loop.h"
#include "app/host/host_video.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <set>

namespace ondix::app::host {
namespace {

using namespace testing;

bool has_kind(const std::vector<protocol::ControlMessage>& ms, protocol::ControlKind k) {
  for (const auto& m : ms)
    if (protocol::control_kind(m) == k) return true;
  return false;
}

TEST(HostSession, AssistedSessionAcceptedByTheUserStreamsAndObeys) {
  Harness h(Harness::Admission::ByUser);
  h.answer(h.controller_fp);
  h.connect();
  pake::ControllerPake controller(kPartner, kHost, h.controller_fp, h.host_fp);
  auto first = controller.start_assisted();
  ASSERT_TRUE(first);
  h.deliver(pake::step_messages(first.value()));
  ASSERT_TRUE(h.play_controller(controller, [&] {
    return !h.peer->recorded().video_ticks.empty() && h.sent_authenticated();
  }));
  EXPECT_TRUE(h.ui->wait_event(
      "ox:sessao", [](const sessao::Json& j) { return j.value("tipo", "") == "iniciada"; }));
  auto sent = h.peer->recorded().control_sent;
  EXPECT_TRUE(has_kind(sent, protocol::ControlKind::DisplaysList));
  EXPECT_TRUE(has_kind(sent, protocol::ControlKind::AuthResult));

  // Input reaches the injector only now.
  h.peer->post(hev::Control{protocol::Key{0x04, true}});
  h.peer->post(hev::Control{protocol::Key{0x04, false}});
  EXPECT_TRUE(h.input_log->wait_for([](input::FakeBackendLog& l) {
    std::size_t keys = 0;
    for (const auto& b : l.batches) keys += b.size();
    return keys >= 2;
  }));

  // A key-frame request from the viewer turns into a key frame.
  h.peer->post(hev::KeyframeRequest{});

  // The user ends the session: the state machine stops it; the task tears down and ends.
  boost::asio::co_spawn(h.runtime.executor(), sessao::end_session_locally(h.app, h.id),
                        boost::asio::use_future)
      .wait_for(10s);
  EXPECT_TRUE(h.finished());
  EXPECT_EQ(h.peer->recorded().close_calls, 1);
  // Every held key was released by the input thread's end.
  EXPECT_TRUE(h.input_log->wait_for([](input::FakeBackendLog& l) { return l.destroyed >= 1; }));
}

TEST(HostSession, TheProgramsExitEndsARunningSessionAndWaitsForItsTask) {
  Harness h(Harness::Admission::ByUser, {}, std::nullopt, /*through_starter=*/true);
  h.answer(h.controller_fp);
  h.connect();
  pake::ControllerPake controller(kPartner, kHost, h.controller_fp, h.host_fp);
  auto first = controller.start_assisted();
  ASSERT_TRUE(first);
  h.deliver(pake::step_messages(first.value()));
  ASSERT_TRUE(h.play_controller(controller, [&] {
    return !h.peer->recorded().video_ticks.empty() && h.sent_authenticated();
  }));
  h.peer->post(hev::Control{protocol::Key{0x04, true}});
  EXPECT_TRUE(h.input_log->wait_for([](input::FakeBackendLog& l) { return !l.batches.empty(); }));
  ASSERT_EQ(h.starter->running(), std::vector<sessao::SessionId>{h.id});

  // Video and input running: the exit ends the session and returns once its task has ended.
  EXPECT_TRUE(end_host_sessions_on_exit(*h.starter, h.app, 10s));
  EXPECT_TRUE(h.starter->running().empty());
  EXPECT_EQ(h.peer->recorded().close_calls, 1);
  // The input thread lets go of its injector once stopped.
  EXPECT_TRUE(h.input_log->wait_for([](input::FakeBackendLog& l) { return l.destroyed >= 1; }));
  // Nothing running: nothing to wait for.
  EXPECT_TRUE(end_host_sessions_on_exit(*h.starter, h.app, 0s));
}

TEST(HostSession, AnAutomaticAdmissionNeedsTheFixedPasswordOrTheLocalUser) {
  // With the fixed password: authenticated on the fixed slot without asking anybody.
  {
    Harness h(Harness::Admission::Automatic);
    h.answer(h.controller_fp);
    h.connect();
    pake::ControllerPake controller(kPartner, kHost, h.controller_fp, h.host_fp);
    ASSERT_TRUE(controller.set_fixed_password(kPassword));
    auto first = controller.start_assisted();
    h.deliver(pake::step_messages(first.value()));
    ASSERT_TRUE(h.play_controller(controller, [&] { return h.sent_authenticated(); }));
    EXPECT_TRUE(h.ui->events("ox:pedido").empty());
  }
  // Without it the automatic admission never stands in for the user: the user is asked once,
  // and the session starts only when the user accepts.
  {
    Harness h(Harness::Admission::Automatic);
    h.answer(h.controller_fp);
    h.connect();
    pake::ControllerPake controller(kPartner, kHost, h.controller_fp, h.host_fp);
    auto first = controller.start_assisted();
    h.deliver(pake::step_messages(first.value()));
    ASSERT_TRUE(h.play_controller(controller, [&] { return !h.ui->events("ox:pedido").empty(); }));
    EXPECT_FALSE(h.play_controller(
        controller, [&] { return h.sent_authenticated(); }, 1s));
    EXPECT_TRUE(h.peer->recorded().video_ticks.empty());
    auto accepted = boost::asio::co_spawn(h.runtime.executor(), sessao::accept_request(h.app, h.id),
                                          boost::asio::use_future);
    ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(accepted.get());
    ASSERT_TRUE(h.play_controller(controller, [&] { return h.sent_authenticated(); }));
    EXPECT_EQ(h.ui->events("ox:pedido").size(), 1u);
  }
}

TEST(HostSession, EndsBeforeAnyVideoOrInput) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> act;
    signaling::EndReason reason;
  } cases[] = {
      {"the peer's certificate differs from the answer's fingerprint",
       [](Harness& h) {
         h.peer->set_fingerprint_check(ondix::host::FingerprintCheck::Mismatch);
         h.connect();
       },
       signaling::EndReason::AuthFailed},
      {"a pointer packet before authentication",
       [](Harness& h) {
         h.connect();
         h.peer->post(hev::PointerMove{1, 100, 100});
       },
       signaling::EndReason::AuthFailed},
      {"control closes before authentication",
       [](Harness& h) {
         h.connect();
         h.peer->set_channel_open(DataChannelKind::Control, false);
       },
       signaling::EndReason::AuthFailed},
      {"an unreadable control message before authentication",
       [](Harness& h) {
         h.connect();
         h.peer->post(hev::InvalidControl{"json inválido"});
       },
       signaling::EndReason::AuthFailed},
      {"the peer connection fails",
       [](Harness& h) { h.peer->post(hev::ConnectionState{HostConnectionState::Failed}); },
       signaling::EndReason::ConnectionFailed},
      {"never connected within the bound", [](Harness&) {}, signaling::EndReason::Timeout},
      {"connected but never authenticated within the bound",
       [](Harness& h) { h.peer->post(hev::ConnectionState{HostConnectionState::Connected}); },
       signaling::EndReason::Timeout},
  };
  for (auto& c : cases) {
    HostLoopBounds bounds;
    bounds.tick = 50ms;
    bounds.connect_bound = 400ms;
    bounds.auth_bound = 400ms;
    Harness h(Harness::Admission::ByUser, bounds);
    h.answer(h.controller_fp);
    c.act(h);
    EXPECT_EQ(h.wait_end(), c.reason) << c.name;
    EXPECT_TRUE(h.finished()) << c.name;
    auto rec = h.peer->recorded();
    EXPECT_TRUE(rec.video_ticks.empty()) << c.name;
    EXPECT_FALSE(has_kind(rec.control_sent, protocol::ControlKind::AuthResult)) << c.name;
    EXPECT_EQ(rec.close_calls, 1) << c.name;
    EXPECT_TRUE(h.input_log->batches.empty()) << c.name;
  }
}

// After authentication: quality caps, display choice, a video that dies, and the control queue.
// A controller that floods candidates, before and after its answer: the peer connection gets at
// most the bound, no repeat, and the session still authenticates and streams.
TEST(HostSession, TakesABoundedNumberOfDistinctControllerCandidates) {
  Harness h(Harness::Admission::ByUser);
  auto flood = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      signaling::IceCandidate c{"candidate:" + std::to_string(i % 40) + " 1 udp 1 127.0.0.1 " +
                                    std::to_string(1000 + i) + " typ host",
                                "0",
                                0,
                                {}};
      if (i % 2) c.candidate = "candidate:repeated 1 udp 1 127.0.0.1 9 typ host";
      h.signal({sessao::HostSignal::Kind::Candidate, {}, c});
    }
  };
  ASSERT_TRUE(h.link->wait_sent(1));
  flood(0, 1000);
  h.answer(h.controller_fp);
  flood(1000, 2000);
  h.connect();
  pake::ControllerPake controller(kPartner, kHost, h.controller_fp, h.host_fp);
  h.deliver(pake::step_messages(controller.start_assisted().value()));
  ASSERT_TRUE(h.play_controller(controller, [&] {
    return !h.peer->recorded().video_ticks.empty() && h.sent_authenticated();
  }));
  const auto applied = h.peer->recorded().remote_candidates;
  EXPECT_EQ(applied.size(), sessao::kMaxRemoteCandidates);
  std::set<std::string> distinct;
  for (const auto& c : applied) distinct.insert(c.candidate);
  EXPECT_EQ(distinct.size(), applied.size());
}

// A full signal queue: a candidate is dropped and says so; the answer still reaches the loop.
TEST(HostSession, AFullSignalQueueDropsCandidatesButNeverTheAnswer) {
  boost::asio::io_context io;
  auto q = make_host_signal_queue(io.get_executor());
  auto sink = signal_sink(q);
  using Kind = sessao::HostSignal::Kind;
  auto candidate = [](std::size_t i) {
    return sessao::HostSignal{Kind::Candidate, {}, {"candidate:" + std::to_string(i), {}, 0, {}}};
  };
  for (std::size_t i = 0; i < kHostSignalQueueCapacity; ++i) EXPECT_TRUE(sink->send(candidate(i)));
  EXPECT_FALSE(sink->send(candidate(kHostSignalQueueCapacity)));
  EXPECT_TRUE(sink->send({Kind::Answer, "v=0", {}}));
  std::vector<sessao::HostSignal> got;
  boost::asio::co_spawn(
      io,
      [&]() -> rt::Task<void> {
        while (got.size() < kHostSignalQueueCapacity + 1) {
          auto s = co_await next_host_signal(*q);
          if (!s) break;
          got.push_back(std::move(*s));
        }
      },
      boost::asio::detached);
  io.run();
  ASSERT_EQ(got.size(), kHostSignalQueueCapacity + 1);
  EXPECT_EQ(got.back().kind, Kind::Answer);
  EXPECT_EQ(got.back().sdp, "v=0");
  // Once closed, nothing is taken, and the sink says so.
  close_host_signal_queue(*q);
  EXPECT_FALSE(sink->send({Kind::Answer, "v=0", {}}));
}

// A frame the video track refuses for a full queue is a dropped frame that breaks the stream: it
// counts for the frame-rate adaptation and the next frame is a key frame. Other failures are not.
TEST(HostSession, AFrameTheTrackDropsIsCountedAndAsksForAKeyFrame) {
  using K = ondix::host::HostSessionError::Kind;
  struct Case {
    K failure;
    std::uint64_t dropped;
    bool key;
  } cases[] = {{K::FrameDropped, 2, true}, {K::SessionClosed, 0, false}};
  for (const auto& c : cases) {
    rt::Runtime runtime{1, 1};
    auto peer = FakeHostPeer::create(runtime.executor());
    peer->fail_video(ondix::host::HostSessionError{c.failure, {}});
    auto control = new_video_control(runtime.executor(), false, 30);
    auto [tx, rx] = make_frame_queue(runtime.executor());
    for (std::uint8_t i = 0; i < 2; ++i)
      send_encoded_frame(tx, *control, encode::EncodedFrame{{0, 0, 1, i}, {}, false},
                         std::chrono::steady_clock::now());
    { FrameSender gone = std::move(tx); }
    boost::asio::co_spawn(
        runtime.executor(),
        frame_sender_task(peer, std::move(rx), std::make_shared<MeasurementSlot>(), control, {}),
        boost::asio::use_future)
        .wait_for(10s);
    EXPECT_EQ(control->dropped_frames.load(), c.dropped) << static_cast<int>(c.failure);
    EXPECT_EQ(control->keyframe_request.load(), c.key) << static_cast<int>(c.failure);
    runtime.stop();
    runtime.join();
  }
}

// The controller's "session.recording" reaches the local user as `ox:gravacao` only when it
// changes the notice; junk changes nothing; every way the session can end turns a notice that is
// on off again (and one that is off stays silent).
TEST(HostSession, TheRecordingNoticeFollowsTheControllerAndEndsWithTheSession) {
  const auto end_by_user = [](Harness& h) {
    boost::asio::co_spawn(h.runtime.executor(), sessao::end_session_locally(h.app, h.id),
                          boost::asio::use_future)
        .wait_for(10s);
  };
  const auto end_by_failure = [](Harness& h) {
    h.peer->post(hev::ConnectionState{HostConnectionState::Failed});
  };
  const auto end_by_peer_gone = [](Harness& h) {
    h.peer->post(hev::ConnectionState{HostConnectionState::Closed});
  };
  const auto end_by_service = [](Harness& h) {
    h.signal({sessao::HostSignal::Kind::Stop, {}, {}});
  };
  using Sent = std::vector<ondix::host::HostEvent>;
  const auto notice = [](bool on) {
    return ondix::host::HostEvent{hev::Control{protocol::SessionRecording{on}}};
  };
  const auto junk = ondix::host::HostEvent{
      hev::InvalidControl{"invalid type: string \"true\", expected a boolean"}};
  struct Case {
    const char* name;
    Sent sent;
    std::vector<bool> shown;  // ox:gravacao's `ativa`, in order, before the end
    std::function<void(Harness&)> end;
    bool off_at_end;
  } cases[] = {
      {"on, then the user ends the session", {notice(true)}, {true}, end_by_user, true},
      {"on twice is one notice; the connection fails",
       {notice(true), notice(true)},
       {true},
       end_by_failure,
       true},
      {"on and off; the controller goes away",
       {notice(true), notice(false)},
       {true, false},
       end_by_peer_gone,
       false},
      {"junk and a lone off change nothing; the service ends it",
       {junk, notice(false), junk},
       {},
       end_by_service,
       false},
      {"junk between on and on; the service ends it",
       {notice(true), junk, notice(true)},
       {true},
       end_by_service,
       true},
  };
  for (auto& c : cases) {
    Harness h(Harness::Admission::ByUser);
    h.answer(h.controller_fp);
    h.connect();
    pake::ControllerPake controller(kPartner, kHost, h.controller_fp, h.host_fp);
    h.deliver(pake::step_messages(controller.start_assisted().value()));
    ASSERT_TRUE(h.play_controller(controller, [&] { return h.sent_authenticated(); })) << c.name;
    for (auto& e : c.sent) h.peer->post(e);
    // A key after them: once it reaches the injector the loop has handled everything before it.
    h.peer->post(hev::Control{protocol::Key{0x04, true}});
    ASSERT_TRUE(h.input_log->wait_for([](input::FakeBackendLog& l) { return !l.batches.empty(); }))
        << c.name;
    std::vector<bool> shown;
    for (const auto& e : h.ui->events("ox:gravacao")) {
      EXPECT_EQ(e.value("sessionId", ""), "0f6b6f1c-9a2e-4c1a-8a43-5d1e2f3a4b5c") << c.name;
      shown.push_back(e.value("ativa", false));
    }
    EXPECT_EQ(shown, c.shown) << c.name;
    EXPECT_EQ(h.notice->active.load(), !c.shown.empty() && c.shown.back()) << c.name;

    c.end(h);
    EXPECT_TRUE(h.finished()) << c.name;
    auto after = c.shown;
    if (c.off_at_end) after.push_back(false);
    shown.clear();
    for (const auto& e : h.ui->events("ox:gravacao")) shown.push_back(e.value("ativa", false));
    EXPECT_EQ(shown, after) << c.name;
    EXPECT_FALSE(h.notice->active.load()) << c.name;
  }
}

// A controller that floods the notice cannot flood the windows: a few changes pass, the rest wait
// for the ticks, and the user ends up seeing the controller's last word.
TEST(HostSession, AFloodOfRecordingNoticesIsPacedAndEndsOnTheLastWord) {
  HostLoopBounds bounds;
  bounds.tick = 100ms;
  Harness h(Harness::Admission::ByUser, bounds);
  h.answer(h.controller_fp);
  h.connect();
  pake::ControllerPake controller(kPartner, kHost, h.controller_fp, h.host_fp);
  h.deliver(pake::step_messages(controller.start_assisted().value()));
  ASSERT_TRUE(h.play_controller(controller, [&] { return h.sent_authenticated(); }));
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i <= 1000; ++i)
    ASSERT_TRUE(h.peer->post(hev::Control{protocol::SessionRecording{i % 2 == 0}}));
  // A key after them: once it reaches the injector the loop has handled the whole flood.
  h.peer->post(hev::Control{protocol::Key{0x04, true}});
  ASSERT_TRUE(h.input_log->wait_for([](input::FakeBackendLog& l) { return !l.batches.empty(); }));
  // The last word is "on": shown already, or held for a tick.
  auto shown = h.ui->events("ox:gravacao");
  if (shown.empty() || !shown.back().value("ativa", false)) {
    ASSERT_TRUE(h.ui->wait_count("ox:gravacao", shown.size() + 1));
  }
  shown = h.ui->events("ox:gravacao");
  EXPECT_TRUE(shown.back().value("ativa", false));
  EXPECT_TRUE(h.notice->active.load());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // At most the burst, then one per second of the flood and its settling; each one a change.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  EXPECT_LE(shown.size(), static_cast<std::size_t>(RecordingNoticeGate::kBurst + seconds + 1));
  for (std::size_t i = 1; i < shown.size(); ++i)
    EXPECT_NE(shown[i].value("ativa", false), shown[i - 1].value("ativa", false));
}

TEST(HostSession, AppliesControlMessagesAndKeepsThePictureAlive) {
  HostLoopBounds bounds;
  bounds.tick = 100ms;
  Harness h(Harness::Admission::ByUser, bounds);
  // Every message the host sends before "control" opens waits, in order, at most 64.
  h.answer(h.controller_fp);
  h.peer->post(hev::ConnectionState{HostConnectionState::Connected});
  h.peer->set_channel_open(DataChannelKind::Control, true);
  pake::ControllerPake controller(kPartner, kHost, h.controller_fp, h.host_fp);
  h.deliver(pake::step_messages(controller.start_assisted().value()));
  ASSERT_TRUE(
      h.play_controller(controller, [&] { return h.peer->recorded().video_ticks.size() >= 2; }));

  h.peer->post(hev::Control{protocol::QualitySet{20, 500}});
  h.peer->post(hev::Control{protocol::DisplaySelect{7}});  // unknown: nothing
  h.peer->post(hev::Control{protocol::DisplaySelect{1}});
  // The capture fails once on the new display: the video thread dies and comes back.
  ASSERT_TRUE(
      h.play_controller(controller, [&] { return h.peer->recorded().video_ticks.size() >= 6; }));
  h.capture_fail->store(3);
  const auto before = h.peer->recorded().video_ticks.size();
  ASSERT_TRUE(h.play_controller(
      controller,
      [&] {
        return h.capture_fail->load() == 0 && h.peer->recorded().video_ticks.size() >= before + 10;
      },
      20s));
  auto sent = h.peer->recorded().control_sent;
  std::size_t lists = 0;
  for (const auto& m : sent)
    lists += protocol::control_kind(m) == protocol::ControlKind::DisplaysList;
  EXPECT_EQ(lists, 1u);  // sent once per session, not on restarts
}

// The video's rate follows the viewer's reports under quality.set's cap: it starts at the
// estimate's start, falls while the viewer reports heavy loss, and never exceeds a lowered cap.
TEST(HostSession, TheVideosBitrateFollowsTheLinkUnderTheCap) {
  HostLoopBounds bounds;
  bounds.tick = 100ms;
  Harness h(Harness::Admission::ByUser, bounds);
  h.answer(h.controller_fp);
  h.connect();
  pake::ControllerPake controller(kPartner, kHost, h.controller_fp, h.host_fp);
  h.deliver(pake::step_messages(controller.start_assisted().value()));
  auto rate_is = [&](auto pred) {
    return h.play_controller(controller, [&] {
      return h.peer->recorded().video_ticks.size() >= 2 && pred(h.encoder_kbps->load());
    });
  };
  ASSERT_TRUE(rate_is([](std::uint32_t k) { return k == kEstimateStartKbps; }))
      << h.encoder_kbps->load();

  ondix::host::HostStats lossy;
  lossy.relay = false;
  lossy.fraction_lost = 0.3;
  lossy.round_trip_s = 0.1;
  h.peer->set_statistics(lossy);
  ASSERT_TRUE(rate_is([](std::uint32_t k) { return k < kEstimateStartKbps / 2; }))
      << h.encoder_kbps->load();

  h.peer->post(hev::Control{protocol::QualitySet{0, 500}});  // 1..1000 is 1000
  ASSERT_TRUE(rate_is([](std::uint32_t k) { return k <= 1000; })) << h.encoder_kbps->load();
  h.peer->set_statistics(std::nullopt);
  h.peer->post(hev::Control{protocol::QualitySet{0, 0}});
  h.peer->post(hev::Control{protocol::Key{0x04, true}});
  ASSERT_TRUE(h.input_log->wait_for([](input::FakeBackendLog& l) { return !l.batches.empty(); }));
  EXPECT_LE(h.encoder_kbps->load(), 1000u) << "a raised cap lets it climb, never jump";
}

}  // namespace
}  // namespace ondix::app::host
