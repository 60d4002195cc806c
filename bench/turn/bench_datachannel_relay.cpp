// Data-channel throughput from the host's webrtcbin peer to a receiving webrtcbin on loopback:
// 512 binary messages of 64 KiB (32 MiB) on the "file" channel, at most 4 MiB buffered, timed
// until the receiver has every byte. Paths: direct (host candidates), and relay-only through
// coturn over UDP, over TCP through the tunnel and over TLS through the tunnel.
#include <benchmark/benchmark.h>

#include "core/turn/coturn_fixture.h"
#include "core/turn/turn_tunnel.h"
#include "tests/host_peer/host_fixture.h"

#include <chrono>
#include <thread>

namespace {

using namespace ondix;
using namespace ondix::host;
using namespace ondix::host::testing;
using namespace std::chrono_literals;
using turn::testing::Coturn;

constexpr std::size_t kMessage = 64 * 1024;
constexpr std::size_t kMessages = 512;
// Equals 64 messages of 64 KiB. The level is tested before a send and equality passes, so one more
// message can be queued on top of it.
constexpr std::uint64_t kMaxBuffered = 4 << 20;

// Started by the first relayed run and shared by the later ones; the direct mode never calls this,
// so it runs without a relay server.
Coturn& coturn() {
  static Coturn server;
  return server;
}

void datachannel(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  rt::Runtime runtime{2, 1};
  auto ex = runtime.executor();
  // Declared outside the branch so that the tunnels stay up through the whole transfer, and after
  // runtime so that they are released before it.
  std::shared_ptr<turn::TurnTunnels> tunnels;
  HostPeerOptions options;
  options.bind_addresses = {"127.0.0.1"};
  if (mode > 0) {
    const std::string port = std::to_string(coturn().port());
    const std::string url = mode == 1   ? "turn:127.0.0.1:" + port + "?transport=udp"
                            : mode == 2 ? "turn:127.0.0.1:" + port + "?transport=tcp"
                                        : "turns:localhost:" + std::to_string(coturn().tls_port());
    turn::TunnelOptions to;
    to.extra_roots.push_back(coturn().ca_der());
    auto started = turn::start_turn_tunnels(ex, {{{url}, Coturn::kUser, Coturn::kPassword}}, to);
    if (!started) {
      state.SkipWithError("tunnel");
      return;
    }
    tunnels = std::move(started->tunnels);
    options.ice_servers = started->ice_servers;
    // Without this, ICE could pick the direct loopback pair and the run would time the wrong path.
    options.relay_only = true;
  }
  auto created = sync(ex, create_host_peer_connection(ex, options));
  if (!created) {
    state.SkipWithError("peer");
    return;
  }
  auto host = created->session;
  ReceivingPeer receiver;
  // Attached before the offer is created, and forwards each local candidate to the receiver as it
  // appears. It is declared after receiver because the callback refers to it.
  EventLog log(ex, created->events, [&](const HostEvent& e) {
    if (auto* c = std::get_if<ev::LocalIceCandidate>(&e))
      receiver.add_candidate(c->candidate.sdp_mline_index.value_or(0), c->candidate.candidate);
  });
  auto offer = sync(ex, host->create_offer());
  // Each step runs only if the one before succeeded: apply the answer, wait for the receiver's
  // "file" channel, then wait for three channel-open events on the host.
  if (!offer || !sync(ex, host->set_answer(receiver.answer(*offer))).ok() ||
      !receiver.wait_channel("file", 30s) || !log.wait_for<ev::ChannelOpen>(3)) {
    state.SkipWithError("connect");
    return;
  }
  const std::vector<std::uint8_t> message(kMessage, 0x42);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kMessages; ++i) {
      for (;;) {
        auto buffered = sync(ex, host->data_channel_buffered_amount());
        // A failed query also leaves the loop, so a broken session cannot spin here; the send that
        // follows is checked for failure.
        if (!buffered.ok() || buffered.value() <= kMaxBuffered) break;
        std::this_thread::sleep_for(1ms);
      }
      if (!sync(ex, host->send_binary(DataChannelKind::File, message)).ok()) {
        state.SkipWithError("send");
        return;
      }
    }
    // Waits for 65,536 × 512 = 33,554,432 bytes before the clock is read, so the time covers
    // delivery and not just queueing.
    if (!receiver.wait_bytes("file", kMessage * kMessages, 120s)) {
      state.SkipWithError("not all bytes arrived");
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kMessage * kMessages * state.iterations()));
  (void)sync(ex, host->close());
  // The session is closed and released while the executor still runs, since sync needs it; only
  // then is the runtime stopped and joined.
  host.reset();
  runtime.stop();
  runtime.join();
}

// Manual time keeps connection setup and teardown out of the result, and one iteration means one
// 32 MiB transfer per fresh connection.
BENCHMARK(datachannel)
    ->ArgName("direct0_udp1_tcp2_tls3")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
