// OpenH264 at 1920 × 1080 on a synthetic desktop (text, windows, a scrolling terminal, typing):
// time per frame with one worker thread and with the thread count the encoder picks, and the
// bitrate the rate control really delivers when frames arrive at 15, 30 or 60 per second.
#include <benchmark/benchmark.h>

#include <chrono>

#include "encode/openh264_encoder.h"
#include "encode/testing/desktop_scene.h"

namespace {

using namespace ondix::encode;

constexpr std::uint32_t kW = 1920, kH = 1080;

std::unique_ptr<OpenH264Encoder> make(std::uint32_t fps, std::uint32_t kbps,
                                      std::uint16_t threads) {
  auto session = build_openh264_encoder(fps, kbps, threads);
  if (!session.ok()) return nullptr;
  return std::make_unique<OpenH264Encoder>(std::move(*session), EncoderConfig{kW, kH, fps, kbps});
}

// Steady-state encode of a changing desktop at the default configuration (60 fps, 12000 kbps).
void BM_OpenH264Desktop1080p(benchmark::State& state) {
  const auto threads = static_cast<std::uint16_t>(state.range(0));
  auto encoder = make(60, 12000, threads);
  if (!encoder) {
    state.SkipWithError("encoder");
    return;
  }
  testing::DesktopScene scene(kW, kH);
  std::int64_t n = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    scene.step();
    state.ResumeTiming();
    auto out = encoder->encode(
        {scene.pixels(), kW, kH, scene.stride(), std::chrono::milliseconds(n * 1000 / 60)}, false);
    if (!out.ok()) {
      state.SkipWithError("encode");
      break;
    }
    if (out->has_value()) bytes += (*out)->data.size();
    ++n;
  }
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["threads"] = threads;
  state.counters["kB/frame"] = double(bytes) / 1000.0 / double(std::max<std::int64_t>(1, n));
}
BENCHMARK(BM_OpenH264Desktop1080p)
    ->Arg(1)
    ->Arg(openh264_worker_threads(available_processors()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

// Bitrate delivered by the encoder built as the screen source builds it (fps 60) when frames are
// paced at range(0) per second, on the desktop alone (range(2) = 0) or with a 480 × 480 noise
// square as well, which asks for more bits than any budget here, so the rate control is what
// limits the output.
void BM_OpenH264Bitrate(benchmark::State& state) {
  const auto pace = static_cast<std::uint32_t>(state.range(0));
  const auto kbps = static_cast<std::uint32_t>(state.range(1));
  const auto noise = static_cast<std::uint32_t>(state.range(2));
  const int seconds = 8;
  double measured = 0, skipped = 0;
  for (auto _ : state) {
    auto encoder = make(60, kbps, openh264_worker_threads(available_processors()));
    testing::DesktopScene scene(kW, kH);
    std::size_t bytes = 0;
    int empty = 0;
    const int frames = static_cast<int>(pace) * seconds;
    for (int i = 0; i < frames; ++i) {
      scene.step(24, noise);
      auto out = encoder->encode(
          {scene.pixels(), kW, kH, scene.stride(), std::chrono::milliseconds(i * 1000 / pace)},
          false);
      if (out.ok() && out->has_value()) {
        bytes += (*out)->data.size();
      } else {
        ++empty;
      }
    }
    measured = bytes * 8.0 / 1000.0 / seconds;
    skipped = empty;
  }
  state.counters["pace_fps"] = pace;
  state.counters["configured_kbps"] = kbps;
  state.counters["measured_kbps"] = measured;
  state.counters["ratio"] = measured / kbps;
  state.counters["skipped"] = skipped;
}
BENCHMARK(BM_OpenH264Bitrate)
    ->ArgsProduct({{15, 30, 60}, {12000}, {0, 480}})
    ->ArgsProduct({{15, 30, 60}, {2000}, {0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
