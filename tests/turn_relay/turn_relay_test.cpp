// The host's webrtcbin peer with relay-only policy reaches a receiving peer through coturn: over
// UDP directly, and over TCP and TLS only through the TURN tunnels.
#include <gtest/gtest.h>

#include "core/turn/coturn_fixture.h"
#include "core/turn/turn_tunnel.h"
#include "tests/host_peer/host_fixture.h"

namespace ondix::host::testing {
namespace {

using namespace std::chrono_literals;
using turn::testing::Coturn;

// One coturn serves all three URLs, but each round builds its own runtime, tunnels and peers, so a
// connection from one transport cannot make the next one pass.
TEST(TurnRelay, RelayOnlySessionConnectsOverUdpTcpAndTls) {
  Coturn coturn;
  const std::string port = std::to_string(coturn.port());
  const std::string urls[] = {
      "turn:127.0.0.1:" + port + "?transport=udp",
      "turn:127.0.0.1:" + port + "?transport=tcp",
      "turns:localhost:" + std::to_string(coturn.tls_port()),
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    rt::Runtime runtime{2, 1};
    auto ex = runtime.executor();
    turn::TunnelOptions tunnel_options;
    // The turns URL needs a certificate chain that verifies, so the fixture's own CA is added to
    // the roots.
    tunnel_options.extra_roots.push_back(coturn.ca_der());
    auto tunnels =
        turn::start_turn_tunnels(ex, {{{url}, Coturn::kUser, Coturn::kPassword}}, tunnel_options);
    ASSERT_TRUE(tunnels.ok()) << tunnels.error().text();
    // Shared because both the on_close callback and this test use the tunnels. Only this member is
    // moved out; the ice_servers beside it are still read below.
    std::shared_ptr<turn::TurnTunnels> handle = std::move(tunnels->tunnels);

    HostPeerOptions options;
    // The peer gets the server list returned by start_turn_tunnels, not the original URL, so that
    // TCP and TLS traffic enters the tunnels.
    options.ice_servers = tunnels->ice_servers;
    options.bind_addresses = {"127.0.0.1"};
    options.relay_only = true;
    options.on_close = [handle] { handle->stop(); };
    auto created = sync(ex, create_host_peer_connection(ex, std::move(options)));
    ASSERT_TRUE(created.ok()) << created.error().text();
    auto host = created->session;
    ReceivingPeer receiver;
    // Declared after receiver because its callback refers to it: the log is destroyed first. The
    // callback hands each local candidate to the receiver as it appears.
    EventLog log(ex, created->events, [&](const HostEvent& e) {
      if (auto* c = std::get_if<ev::LocalIceCandidate>(&e))
        receiver.add_candidate(c->candidate.sdp_mline_index.value_or(0), c->candidate.candidate);
    });
    auto offer = sync(ex, host->create_offer());
    ASSERT_TRUE(offer.ok());
    auto answer = receiver.answer(*offer);
    ASSERT_FALSE(answer.empty());
    ASSERT_TRUE(sync(ex, host->set_answer(answer)).ok());
    // Relay-only: every candidate the host offers is relayed.
    ASSERT_TRUE(log.wait_for<ev::LocalIceCandidate>());
    for (const auto& e : log.events()) {
      // Empty candidate strings carry no type to check and are skipped.
      if (auto* c = std::get_if<ev::LocalIceCandidate>(&e); c && !c->candidate.candidate.empty()) {
        EXPECT_NE(c->candidate.candidate.find(" typ relay"), std::string::npos)
            << c->candidate.candidate;
      }
    }

    ASSERT_TRUE(receiver.wait_channel("control", 20s));
    // The receiver may see a channel open before the host does; the host sends once it has.
    ASSERT_TRUE(log.wait_for<ev::ChannelOpen>(3));
    ASSERT_TRUE(sync(ex, host->send_control_message(protocol::DisplaySelect{2})).ok());
    ASSERT_TRUE(receiver.wait_texts("control", 1, 10s));
    ASSERT_TRUE(
        sync(ex, host->send_binary(DataChannelKind::File, std::vector<std::uint8_t>(65536, 3)))
            .ok());
    EXPECT_TRUE(receiver.wait_bytes("file", 65536, 10s));
    // A stream count of at least one shows that the TCP and TLS rounds went through the tunnel.
    // The UDP round reaches coturn directly, so it is left out.
    if (url.find("udp") == std::string::npos) {
      EXPECT_GE(handle->info(0).streams_opened, 1u);
    }

    (void)sync(ex, host->close());
    // Closing the host runs on_close, which stops the tunnels; this waits for them to finish while
    // the runtime is still running.
    EXPECT_TRUE(handle->wait_stopped(5s));
    host.reset();
    runtime.stop();
    runtime.join();
  }
}

}  // namespace
}  // namespace ondix::host::testing
