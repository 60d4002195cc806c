// OpenH264 as the screen source builds it (nominal 60 fps, 12000 kbps) on a changing synthetic
// desktop at 2560 × 1440 and 3840 × 2160: time per frame against the 33.3 ms a frame may take at
// 30 frames per second, with one worker thread (one slice) and with the count the encoder picks
// (as many slices as `openh264_slice_count` gives for the size; the counter says how many).
#include <benchmark/benchmark.h>

#include <chrono>

#include "encode/openh264_encoder.h"
#include "encode/testing/desktop_scene.h"

namespace {

using namespace ondix::encode;

void BM_OpenH264LargeScreen(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto threads = static_cast<std::uint16_t>(state.range(2));
  auto session = build_openh264_encoder(60, 12000, threads);
  if (!session.ok()) {
    state.SkipWithError("encoder");
    return;
  }
  OpenH264Encoder encoder(std::move(*session), EncoderConfig{w, h, 60, 12000});
  testing::DesktopScene scene(w, h);
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    scene.step();
    state.ResumeTiming();
    auto out = encoder.encode(
        {scene.pixels(), w, h, scene.stride(), std::chrono::milliseconds(n * 1000 / 30)}, false);
    if (!out.ok()) {
      state.SkipWithError("encode");
      break;
    }
    ++n;
  }
  state.counters["threads"] = threads;
  state.counters["slices"] = openh264_slice_count(w, h, threads);
}
BENCHMARK(BM_OpenH264LargeScreen)
    ->Args({2560, 1440, 1})
    ->Args({2560, 1440, openh264_worker_threads(available_processors())})
    ->Args({3840, 2160, 1})
    ->Args({3840, 2160, openh264_worker_threads(available_processors())})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
