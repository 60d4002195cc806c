// The host peer on loopback, one run each:
// - data-channel throughput host → receiver with 64 KiB binary messages on "file", direct;
// - frames delivered (decoded by the receiver) against frames captured over 60 s at 1080p30,
//   with the video thread's screen source on a 1920×1080 display that changes every frame
//   (run under `xvfb-run -s "-screen 0 1920x1080x24"`).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "app/host/video_thread.h"
#include "core/base/runtime.h"
#include "core/host/host_peer.h"
#include "tests/host_peer/host_fixture.h"

// Last: Xlib defines macros that clash with the program's names.
#include <X11/Xlib.h>

using namespace ondix;
using namespace std::chrono_literals;

namespace {

struct Connected {
  rt::Runtime runtime{2, 1};
  host::testing::ReceivingPeer receiver;
  std::shared_ptr<host::HostSession> session;
  std::unique_ptr<host::testing::EventLog> log;

  Connected() {
    auto ex = runtime.executor();
    host::HostPeerOptions o;
    o.bind_addresses = {"127.0.0.1"};
    auto created = host::testing::sync(ex, host::create_host_peer_connection(ex, o));
    session = created->session;
    log = std::make_unique<host::testing::EventLog>(
        ex, created->events, [this](const host::HostEvent& e) {
          if (auto* c = std::get_if<host::ev::LocalIceCandidate>(&e))
            receiver.add_candidate(c->candidate.sdp_mline_index.value_or(0),
                                   c->candidate.candidate);
        });
    auto offer = host::testing::sync(ex, session->create_offer());
    (void)host::testing::sync(ex, session->set_answer(receiver.answer(*offer)));
    log->wait_for<host::ev::ChannelOpen>(3, 20s);
    receiver.wait_channel("file", 20s);
  }
  ~Connected() {
    (void)host::testing::sync(runtime.executor(), session->close());
    log.reset();
    runtime.stop();
    runtime.join();
  }
};

void BM_DataChannelThroughput64KiB(benchmark::State& state) {
  Connected c;
  const std::vector<std::uint8_t> block(65536, 0x5a);
  const int messages = 1024;  // 64 MiB
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto before = c.receiver.bytes_received("file");
    auto ex = c.runtime.executor();
    for (int i = 0; i < messages; ++i) {
      // Flow control as the file sender does it: keep at most 4 MiB queued in the channel.
      for (;;) {
        auto queued = host::testing::sync(ex, c.session->data_channel_buffered_amount());
        if (!queued || *queued < (4u << 20)) break;
        std::this_thread::sleep_for(1ms);
      }
      (void)host::testing::sync(ex, c.session->send_binary(host::DataChannelKind::File, block));
    }
    c.receiver.wait_bytes("file", before + std::uint64_t{messages} * block.size(), 120s);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["MB_s"] = messages * 65536.0 / 1e6 / secs;
    state.SetIterationTime(secs);
  }
}
BENCHMARK(BM_DataChannelThroughput64KiB)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Repaints the whole root window with a new colour every 16 ms so that every capture is new.
class Animator {
 public:
  Animator() : thread_([this] { run(); }) {}
  ~Animator() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    const int s = DefaultScreen(d);
    Window root = RootWindow(d, s);
    GC gc = XCreateGC(d, root, 0, nullptr);
    for (unsigned long n = 0; !stop_; ++n) {
      XSetForeground(d, gc, (n * 2654435761u) & 0xffffff);
      XFillRectangle(d, root, gc, 0, 0, DisplayWidth(d, s), DisplayHeight(d, s));
      XSync(d, False);
      std::this_thread::sleep_for(16ms);
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_FramesDeliveredVsCaptured1080p30(benchmark::State& state) {
  Connected c;
  Animator animator;
  auto ex = c.runtime.executor();
  for (auto _ : state) {
    auto control = app::host::new_video_control(ex, true, 30);
    app::host::VideoSourceDeps deps;
    auto started = host::testing::sync(
        ex, app::host::start_video_thread(ex, app::host::Fonte::tela, std::nullopt, control,
                                          std::move(deps)));
    if (!started.started) {
      state.SkipWithError(started.error.c_str());
      return;
    }
    auto& video = *started.started;
    std::atomic<std::uint64_t> sent{0};
    const auto decoded_before = c.receiver.frames_decoded();
    // The frame sender: capture clock → RTP ticks, one write per frame, for 60 s.
    auto session = c.session;
    auto sender = boost::asio::co_spawn(
        ex,
        [&, session]() -> rt::Task<void> {
          for (;;) {
            auto f = co_await video.frames.receive();
            if (!f) co_return;
            const auto step = session->advance_video_clock(f->captured_at);
            if (session->write_video_frame(*f->data, step.ticks)) ++sent;
          }
        },
        boost::asio::use_future);
    std::this_thread::sleep_for(60s);
    video.stop->store(true);
    sender.wait_for(10s);
    std::this_thread::sleep_for(1s);  // the last frames leave the receiver's jitter buffer
    const auto delivered = c.receiver.frames_decoded() - decoded_before;
    const auto dropped = control->dropped_frames.load();
    state.counters["captured"] = static_cast<double>(sent + dropped);
    state.counters["sent"] = static_cast<double>(sent.load());
    state.counters["dropped_queue"] = static_cast<double>(dropped);
    state.counters["delivered"] = static_cast<double>(delivered);
    state.counters["width"] = video.info.width;
    state.counters["height"] = video.info.height;
    started.ended.wait_for(5s);
  }
}
BENCHMARK(BM_FramesDeliveredVsCaptured1080p30)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
