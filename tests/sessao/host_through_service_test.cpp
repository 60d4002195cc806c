// The real host session of the controlled application, reached through the loopback service
// double: the host's webrtcbin offer, the answer and the trickled candidates travel through the
// service and both applications' session cores; the controller's web view is played by the test
// with a receiving webrtcbin, the controller's core authenticates over its "control" channel,
// and the host streams a private X screen.
#include "tests/sessao/two_apps.h"

#include "app/host/host_start.h"
#include "tests/host_peer/receiving_peer.h"
#include "tests/xvfb/xvfb.h"

#include <cstdlib>

namespace ondix::app::sessao::testing {
namespace {

bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::mutex m;
  std::condition_variable cv;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::unique_lock lock(m);
    cv.wait_for(lock, 20ms);  // polls state owned by other threads; no event to wait on
  }
  return done();
}

class HostThroughService : public TwoApps {
 protected:
  HostThroughService() {
    // The input thread injects into $DISPLAY.
    setenv("DISPLAY", xvfb->display_name().c_str(), 1);
    app::host::HostSessionDeps deps;
    deps.create_peer = [](boost::asio::any_io_executor ex, ondix::host::HostPeerOptions o) {
      o.bind_addresses = {"127.0.0.1"};
      return ondix::host::create_host_peer_connection(ex, std::move(o));
    };
    deps.video.x_display = xvfb->display_name();
    starter = std::make_shared<app::host::HostSessionStarter>(std::move(deps));
    host_sessions = starter;
  }
  void TearDown() override {
    // Whatever is still running ends as the host's user would end it, before the runtime stops.
    for (const auto& id : starter->running()) run(runtime, end_session_locally(host.state, id));
    EXPECT_TRUE(starter->wait_idle(10s)) << "a host session task did not end";
    TwoApps::TearDown();
  }

  std::unique_ptr<ondix::testing::Xvfb> xvfb = ondix::testing::Xvfb::start(320, 240);
  std::shared_ptr<app::host::HostSessionStarter> starter;
};

TEST_F(HostThroughService, OfferAnswerAndCandidatesThroughTheServiceThenPictureAndEnd) {
  SessionId sid = place_call(ctl, host);
  ASSERT_EQ(run(runtime, accept_request(host.state, sid)), std::nullopt);

  // The host's real offer reaches the controller's web view through the service. The process's
  // first offer also loads GStreamer and has webrtcbin generate its DTLS certificate: the wait is
  // above the session's own bounds on webrtcbin, so a slow machine fails only where a user would.
  ASSERT_TRUE(ctl.ui->wait_event("ox:webrtc-oferta", nullptr, 90s));
  const Json oferta = ctl.ui->events("ox:webrtc-oferta").back();
  EXPECT_EQ(oferta["oferta"]["type"], "offer");
  const std::string offer = oferta["oferta"]["sdp"];
  EXPECT_NE(offer.find("a=rtpmap:102 H264/90000"), std::string::npos) << offer;

  // The web view answers; the answer carries the receiver's candidates, and the host's
  // candidates come one by one as the web view gets them.
  ondix::host::testing::ReceivingPeer rx;
  const std::string answer = rx.answer(offer);
  ASSERT_FALSE(answer.empty());
  ASSERT_EQ(run(runtime, webrtc_answer(ctl.state, sid, SdpInit{TipoSdp::Answer, answer})),
            std::nullopt);
  std::size_t relayed = 0, candidates = 0;
  auto relay = [&] {
    const auto events = ctl.ui->events("ox:webrtc-candidato");
    for (; relayed < events.size(); ++relayed) {
      const Json& c = events[relayed]["candidato"];
      if (c.is_null() || !c["candidate"].is_string()) continue;
      rx.add_candidate(c["sdpMLineIndex"].is_number() ? c["sdpMLineIndex"].get<std::uint32_t>() : 0,
                       c["candidate"].get<std::string>());
      ++candidates;
    }
  };
  ASSERT_TRUE(wait_until(
      [&] {
        relay();
        return rx.wait_channel("control", 10ms);
      },
      20s));
  EXPECT_GE(candidates, 1u);
  EXPECT_TRUE(rx.connected());
  ASSERT_EQ(
      run(runtime, webrtc_state(ctl.state, sid, EstadoWebrtc::Connected, TipoConexao::Direto)),
      std::nullopt);

  // The controller's core authenticates with the real host over the "control" channel: the web
  // view carries each message both ways.
  std::size_t to_host = 0, to_controller = 0;
  std::uint64_t seq = 0;
  const bool started = wait_until(
      [&] {
        const auto out = ctl.ui->events("ox:control-enviar");
        for (; to_host < out.size(); ++to_host)
          rx.send_text("control", out[to_host]["mensagem"].get<std::string>());
        const auto in = rx.texts("control");
        for (; to_controller < in.size(); ++to_controller)
          (void)run(runtime, control_received(ctl.state, sid, seq++, in[to_controller]));
        return !host.ui->events("ox:sessao").empty() && !ctl.ui->events("ox:sessao").empty();
      },
      30s);
  ASSERT_TRUE(started);
  EXPECT_EQ(ctl.ui->events("ox:sessao").back()["tipo"], "iniciada");
  EXPECT_EQ(host.ui->events("ox:sessao").back()["tipo"], "iniciada");
  EXPECT_EQ(ctl.ui->events("ox:sessao").back()["codigoVerificacao"],
            host.ui->events("ox:sessao").back()["codigoVerificacao"]);

  // The picture of the host's screen, at its size.
  EXPECT_TRUE(rx.wait_frames(1, 15s)) << rx.frames_decoded();
  EXPECT_EQ(rx.frame_size(), (std::pair<int, int>(320, 240)));

  // The controller ends it: the end goes through the service and the host's task ends.
  ASSERT_EQ(run(runtime, end_session_locally(ctl.state, sid)), std::nullopt);
  EXPECT_TRUE(
      host.ui->wait_event("ox:sessao", [](const Json& j) { return j["tipo"] == "encerrada"; }));
  EXPECT_TRUE(starter->wait_idle(10s));
}

}  // namespace
}  // namespace ondix::app::sessao::testing
