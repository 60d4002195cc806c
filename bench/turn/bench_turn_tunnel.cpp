// Relay throughput through a coturn on loopback: 64 KiB messages cut into 1,170-byte
// ChannelData datagrams (the size of the SCTP packets a data channel sends), at most 256 KiB in
// flight, from the stack's socket through the relay to a UDP peer. Baseline: TURN over UDP
// straight to the server; then through the TCP tunnel and the TLS tunnel.
#include <benchmark/benchmark.h>

#include "core/base/runtime.h"
#include "core/turn/coturn_fixture.h"
#include "core/turn/stun_test_client.h"
#include "core/turn/turn_tunnel.h"

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

using namespace ondix;
using namespace ondix::turn::testing;

constexpr std::size_t kMessage = 64 * 1024;
constexpr std::size_t kChunk = 1170;
constexpr std::size_t kWindow = 256 * 1024;

Coturn& coturn() {
  static Coturn server;
  return server;
}

void relay(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  rt::Runtime rt(2, 1);
  std::unique_ptr<turn::TurnTunnels> tunnels;
  std::uint16_t server_port = coturn().port();
  if (mode > 0) {
    const std::string url =
        mode == 1 ? "turn:127.0.0.1:" + std::to_string(coturn().port()) + "?transport=tcp"
                  : "turns:localhost:" + std::to_string(coturn().tls_port());
    turn::TunnelOptions options;
    options.extra_roots.push_back(coturn().ca_der());
    auto started = turn::start_turn_tunnels(rt.executor(),
                                            {{{url}, Coturn::kUser, Coturn::kPassword}}, options);
    if (!started) throw std::runtime_error(started.error().text());
    tunnels = std::move(started->tunnels);
    server_port = tunnels->info(0).local_port;
  }
  UdpPeer stack, remote;
  TurnClient client(stack, server_port, Coturn::kUser, Coturn::kPassword);
  auto relayed = client.allocate();
  if (!relayed || !client.create_permission(0x7F000001, remote.port()) ||
      !client.channel_bind(0x4000, 0x7F000001, remote.port())) {
    state.SkipWithError("TURN setup failed");
    return;
  }
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    while (!done) {
      if (auto d = remote.receive(100)) received += d->size();
    }
  });
  const Bytes chunk = channel_data(0x4000, Bytes(kChunk, 0x5A));
  std::uint64_t sent = 0, lost = 0;
  for (auto _ : state) {
    for (std::size_t n = 0; n < kMessage; n += kChunk) {
      // Datagrams not seen 200 ms after the window filled count as lost and leave the window.
      auto since = std::chrono::steady_clock::now();
      std::uint64_t seen = received.load();
      while (sent - lost - seen > kWindow) {
        std::this_thread::yield();
        const std::uint64_t now_seen = received.load();
        if (now_seen != seen) {
          seen = now_seen;
          since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since > std::chrono::milliseconds(200)) {
          lost = sent - seen;
        }
      }
      stack.send_to(server_port, chunk);
      sent += kChunk;
    }
  }
  done = true;
  receiver.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(received.load()));
  state.counters["lost_%"] =
      sent ? 100.0 * static_cast<double>(sent - received.load()) / static_cast<double>(sent) : 0;
}

BENCHMARK(relay)
    ->ArgName("udp0_tcp1_tls2")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
