// The controlled computer's download path on loopback, one run each, between the same two
// webrtcbin peers (the host's and the receiving one of tests/host_peer):
// - a 256 MiB file served by the host file service (file.get, file.offer, file.accept on
//   "control"; blocks of 16,392 bytes on "file" with the service's flow control) until the
//   receiver has every byte;
// - the same number of bare 16,392-byte messages on "file", paused above 1 MiB buffered and
//   resumed at 256 KiB, as the service does.
// Figures: payload MB/s from the accept (or the first message) to the last byte received.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "app/host/host_files.h"
#include "core/arquivos/file_block.h"
#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/host/host_peer.h"
#include "tests/host_peer/host_fixture.h"

using namespace ondix;
using namespace std::chrono_literals;

namespace {

// 268,435,456 bytes, a whole number of the 1 MiB chunks that make_file writes, so the file has
// exactly this size.
constexpr std::uint64_t kFileSize = std::uint64_t{256} << 20;
constexpr std::size_t kMessage = ondix::arquivos::kMaxBlockMessage;

// The host's peer connection, the receiving peer, and a small host loop that hands the
// controller's file messages and the channel's low-mark reports to the file service.
struct Connected {
  // Declared first so that it is destroyed last, after the members whose work runs on its
  // executor.
  rt::Runtime runtime{2, 2};
  host::testing::ReceivingPeer receiver;
  std::shared_ptr<host::HostSession> session;
  std::shared_ptr<host::HostEventQueue> events;
  // Raised by pump on a runtime thread and polled by the constructor, hence atomic.
  std::atomic<int> open_channels{0};
  // Guards inbox, which the benchmark thread sets and clears while pump reads it.
  std::mutex inbox_mutex;
  std::optional<ondix::arquivos::HostFileInbox> inbox;

  // The pump starts before the offer is created, so local ICE candidates reach the receiver as
  // they appear; without them the channels waited for below could not open.
  Connected() {
    auto ex = runtime.executor();
    host::HostPeerOptions o;
    o.bind_addresses = {"127.0.0.1"};
    auto created = host::testing::sync(ex, host::create_host_peer_connection(ex, o));
    session = created->session;
    events = created->events;
    boost::asio::co_spawn(ex, pump(), boost::asio::detached);
    auto offer = host::testing::sync(ex, session->create_offer());
    (void)host::testing::sync(ex, session->set_answer(receiver.answer(*offer)));
    receiver.wait_channel("file", 20s);
    receiver.wait_channel("control", 20s);
    // Waits for the host's side too, since the receiver's waits cover only its own: 2000 sleeps of
    // 10 ms bound this at about 20 s.
    for (int i = 0; i < 2000 && open_channels.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  }
  // The order matters: with the inbox gone pump forwards nothing more, closing the queue makes its
  // receive come back empty so the coroutine returns, and only then is the runtime stopped and
  // joined.
  ~Connected() {
    {
      std::lock_guard lock(inbox_mutex);
      inbox.reset();
    }
    (void)host::testing::sync(runtime.executor(), session->close());
    events->close();
    runtime.stop();
    runtime.join();
  }

  rt::Task<void> pump() {
    for (;;) {
      auto e = co_await rt::receive(*events);
      if (!e) co_return;
      if (auto* c = std::get_if<host::ev::LocalIceCandidate>(&*e)) {
        receiver.add_candidate(c->candidate.sdp_mline_index.value_or(0), c->candidate.candidate);
      } else if (std::holds_alternative<host::ev::ChannelOpen>(*e)) {
        ++open_channels;
      } else if (auto* m = std::get_if<host::ev::Control>(&*e)) {
        // The handle is copied under the lock and used after it is released, because the co_await
        // may suspend and resume on another thread, which must not happen with a std::mutex held.
        std::optional<ondix::arquivos::HostFileInbox> to;
        {
          std::lock_guard lock(inbox_mutex);
          to = inbox;
        }
        // Named: GCC 12 destroys a temporary argument of a co_await expression twice.
        ondix::arquivos::HostFileInput received{
            ondix::arquivos::HostFileInput::Received{std::move(m->message)}};
        if (to) co_await to->send(std::move(received));
      } else if (std::holds_alternative<host::ev::FileBufferedLow>(*e)) {
        // try_send does not suspend, so the lock can be held across it.
        std::lock_guard lock(inbox_mutex);
        if (inbox) inbox->try_send({ondix::arquivos::HostFileInput::BufferedLow{}});
      }
    }
  }
};

std::string make_file(const std::filesystem::path& dir) {
  const std::string path = (dir / "baixar.bin").string();
  std::ofstream out(path, std::ios::binary);
  // The fixed seed gives the same file contents in every run.
  std::mt19937_64 rng(5);
  // 131,072 words of 8 bytes make 1 MiB, so the loop below writes 256 chunks.
  std::vector<std::uint64_t> chunk(1 << 17);
  for (std::uint64_t written = 0; written < kFileSize; written += chunk.size() * 8) {
    for (auto& v : chunk) v = rng();
    out.write(reinterpret_cast<const char*>(chunk.data()),
              static_cast<std::streamsize>(chunk.size() * 8));
  }
  return path;
}

// Bytes the receiver counts for a payload, as each block carries its own header. The division
// rounds up: one byte more than a full block makes two blocks and adds two headers.
std::uint64_t wire_bytes(std::uint64_t payload) {
  const std::uint64_t blocks =
      (payload + ondix::arquivos::kMaxBlockPayload - 1) / ondix::arquivos::kMaxBlockPayload;
  return payload + blocks * ondix::arquivos::kBlockHeader;
}

void BM_HostFileServiceOverFileChannel(benchmark::State& state) {
  ondix::log::get("ondix_viewer::app::arquivos::host").set_level(spdlog::level::warn);
  const auto dir = std::filesystem::temp_directory_path() / "ondix-bench-canal-file";
  std::filesystem::create_directories(dir);
  const std::string path = make_file(dir);
  // Declared before the context and the attachment so that it outlives them; both use its executor
  // and blocking pool.
  Connected c;
  auto ctx = std::make_shared<ondix::arquivos::FilesContext>(nullptr, c.runtime.executor(),
                                                             c.runtime.blocking_pool());
  app::host::FilesContextAttach attach(ctx, c.runtime.executor(), c.runtime.blocking_pool());
  attach.receive_folder = dir.string();
  {
    std::lock_guard lock(c.inbox_mutex);
    c.inbox = attach.open_host_file_session(app::host::HostFileOpen{
        signaling::SessionId::parse("0f6b6f1c-9a2e-4c1a-8a43-5d1e2f3a4b5c").value(),
        ondix::app::sessao::DeviceId{1}, "bench", c.session});
  }
  for (auto _ : state) {
    // Counted before the request, so the wait below is met by a new text and not by one already
    // received.
    const auto texts_before = c.receiver.texts("control").size();
    c.receiver.send_text("control",
                         protocol::serialize_control_message(protocol::FileGet{1, path}));
    if (!c.receiver.wait_texts("control", texts_before + 1, 120s)) {
      state.SkipWithError("no file.offer");
      break;
    }
    // Sampled after the offer and before the accept, which keeps file preparation out of the
    // timing and earlier bytes out of the count.
    const auto before = c.receiver.bytes_received("file");
    const auto start = std::chrono::steady_clock::now();
    // The id 1 repeats the one in FileGet, tying the accept to that request.
    c.receiver.send_text("control",
                         protocol::serialize_control_message(protocol::FileAccept{1, 0}));
    if (!c.receiver.wait_bytes("file", before + wire_bytes(kFileSize), 600s)) {
      state.SkipWithError("the file did not arrive");
      break;
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Payload only, in millions of bytes: 268.4 MB arriving in 2 s reads as 134.2.
    state.counters["MB_s"] = static_cast<double>(kFileSize) / 1e6 / secs;
    state.SetIterationTime(secs);
  }
  {
    // Cleared before the session is released, so pump takes no new copy of a handle to a session
    // being ended. A skipped run also passes through here, since the loop is left with break.
    std::lock_guard lock(c.inbox_mutex);
    c.inbox.reset();
  }
  attach.release_host_file_session(
      signaling::SessionId::parse("0f6b6f1c-9a2e-4c1a-8a43-5d1e2f3a4b5c").value());
  std::filesystem::remove_all(dir);
}
// Manual time makes the reported duration the one given to SetIterationTime, leaving out the setup
// and the wait for the offer.
BENCHMARK(BM_HostFileServiceOverFileChannel)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The baseline for the file service: same peers and channel, but no file reading, offer or accept,
// so the difference between the two figures is the cost of the service.
void BM_BareFileChannelSameMessageSize(benchmark::State& state) {
  Connected c;
  auto ex = c.runtime.executor();
  const std::vector<std::uint8_t> message(kMessage, 0x5a);
  // Rounded up as in wire_bytes, so both benchmarks send the same number of messages.
  const std::uint64_t messages =
      (kFileSize + ondix::arquivos::kMaxBlockPayload - 1) / ondix::arquivos::kMaxBlockPayload;
  for (auto _ : state) {
    const auto before = c.receiver.bytes_received("file");
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < messages; ++i) {
      auto queued = host::testing::sync(ex, c.session->data_channel_buffered_amount());
      // Two thresholds keep the sender from stopping and starting around one value: once above the
      // upper mark it polls every millisecond until the queue drains to the lower one. A failed
      // query ends the pause.
      if (queued && *queued > ondix::arquivos::kPauseAbove) {
        while (queued && *queued > ondix::arquivos::kResumeAtOrBelow) {
          std::this_thread::sleep_for(1ms);
          queued = host::testing::sync(ex, c.session->data_channel_buffered_amount());
        }
      }
      (void)host::testing::sync(ex, c.session->send_binary(host::DataChannelKind::File, message));
    }
    // Unlike the file's last block, which may be shorter, every message here is full size, so the
    // total is a plain product.
    if (!c.receiver.wait_bytes("file", before + messages * kMessage, 600s)) {
      state.SkipWithError("the messages did not arrive");
      break;
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Divides the file's size, not the bytes sent, so the figure compares directly with the file
    // service's.
    state.counters["MB_s"] = static_cast<double>(kFileSize) / 1e6 / secs;
    state.SetIterationTime(secs);
  }
}
BENCHMARK(BM_BareFileChannelSameMessageSize)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs both registered benchmarks unless a command-line filter selects fewer.
BENCHMARK_MAIN();
