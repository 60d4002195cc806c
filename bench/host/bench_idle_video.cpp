// What a still screen costs a session: the H.264 bytes the host's video source hands to the
// frame sender per minute while nothing on the screen changes. The screen source captures a
// private 1920×1080 X server on which nothing is drawn, encodes with the program's encoder and
// its frames are taken as fast as they come; counted over the minute after a 5 s start.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/host/video_thread.h"
#include "core/base/runtime.h"
#include "tests/xvfb/xvfb.h"

using namespace ondix;
using namespace std::chrono_literals;

namespace {

// Whether an Annex B access unit holds an IDR slice.
bool has_idr(const std::vector<std::uint8_t>& au) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5) return true;
  return false;
}

void BM_IdleScreenBytesPerMinute(benchmark::State& state) {
  auto x = testing::Xvfb::start(1920, 1080);
  rt::Runtime runtime{1, 1};
  auto ex = runtime.executor();
  for (auto _ : state) {
    auto control = app::host::new_video_control(ex, true, 30);
    app::host::VideoSourceDeps deps;
    deps.x_display = x->display_name();
    auto started = boost::asio::co_spawn(ex,
                                         app::host::start_video_thread(
                                             ex, app::host::Fonte::tela, std::nullopt, control, deps),
                                         boost::asio::use_future)
                       .get();
    if (!started.started) {
      state.SkipWithError(started.error.c_str());
      return;
    }
    auto frames = std::move(started.started->frames);
    const auto begin = std::chrono::steady_clock::now();
    const auto from = begin + 5s, to = from + 60s;
    std::uint64_t bytes = 0, count = 0, keys = 0, start_bytes = 0;
    // The frame sender's side: take every frame as it comes; a timer frame ends the wait.
    auto drain = [&]() -> rt::Task<void> {
      for (;;) {
        auto f = co_await frames.receive();
        if (!f) co_return;
        const auto now = std::chrono::steady_clock::now();
        if (now < from) {
          start_bytes += f->data->size();
          continue;
        }
        bytes += f->data->size();
        ++count;
        keys += has_idr(*f->data);
      }
    };
    auto done = boost::asio::co_spawn(ex, drain(), boost::asio::use_future);
    std::this_thread::sleep_until(to);
    started.started->stop->store(true);
    done.wait();
    state.counters["bytes_per_minute"] = static_cast<double>(bytes);
    state.counters["frames_per_minute"] = static_cast<double>(count);
    state.counters["key_frames_per_minute"] = static_cast<double>(keys);
    state.counters["bytes_first_5s"] = static_cast<double>(start_bytes);
  }
  runtime.stop();
  runtime.join();
}
BENCHMARK(BM_IdleScreenBytesPerMinute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
