// BGRA → YUV 4:2:0: our kernels against libyuv's ARGBToI420 (libyuv's "ARGB" is B, G, R, A in
// memory, the same layout as our BGRA) on the same desktop-like frame.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <algorithm>
#include <vector>

#include "encode/testing/desktop_scene.h"
#include "encode/yuv_convert.h"

namespace {

using ondix::encode::ConvertKernel;

// The source pictures: one (stays in the processor's caches between iterations) or a rotation of
// distinct pictures larger than any cache, as a freshly captured frame arrives.
struct Frame {
  std::vector<std::vector<std::uint8_t>> sources;
  std::vector<std::uint8_t> y, u, v;
  std::size_t next = 0;
  Frame(std::uint32_t w, std::uint32_t h, bool fresh)
      : y(std::size_t{w} * h), u(std::size_t{w / 2} * (h / 2)), v(u.size()) {
    ondix::encode::testing::DesktopScene scene(w, h);
    const std::size_t count =
        fresh ? std::max<std::size_t>(2, (256u << 20) / (std::size_t{w} * h * 4)) : 1;
    for (std::size_t i = 0; i < count; ++i) {
      scene.step(16);
      sources.emplace_back(scene.pixels().begin(), scene.pixels().end());
    }
  }
  const std::uint8_t* source() {
    const std::uint8_t* p = sources[next].data();
    next = (next + 1) % sources.size();
    return p;
  }
};

void set_counters(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  state.counters["Mpx/s"] =
      benchmark::Counter(double(w) * h * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

// What the encoder runs per frame: straight into reused I420 planes.
void BM_OursI420(benchmark::State& state, ConvertKernel kernel) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  Frame f(w, h, state.range(2) != 0);
  for (auto _ : state) {
    ondix::encode::bgra_to_i420(f.source(), w, h, w * 4,
                                {f.y.data(), f.u.data(), f.v.data(), w, w / 2}, kernel);
    benchmark::ClobberMemory();
  }
  set_counters(state, w, h);
}

// The NV12 form with its per-call allocation.
void BM_OursNV12(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  Frame f(w, h, state.range(2) != 0);
  for (auto _ : state) {
    auto out = ondix::encode::bgra_to_yuv420({f.source(), std::size_t{w} * h * 4}, w, h, w * 4);
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state, w, h);
}

void BM_LibyuvARGBToI420(benchmark::State& state) {
  const auto w = static_cast<int>(state.range(0));
  const auto h = static_cast<int>(state.range(1));
  Frame f(w, h, state.range(2) != 0);
  for (auto _ : state) {
    libyuv::ARGBToI420(f.source(), w * 4, f.y.data(), w, f.u.data(), w / 2, f.v.data(), w / 2, w,
                       h);
    benchmark::ClobberMemory();
  }
  set_counters(state, w, h);
}

// Arguments: width, height, fresh (0: one cached picture, 1: rotating pictures).
void sizes(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{1920}, {1080}, {0, 1}})
      ->ArgsProduct({{3840}, {2160}, {0, 1}})
      ->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_LibyuvARGBToI420)->Apply(sizes);
BENCHMARK_CAPTURE(BM_OursI420, best, ondix::encode::best_kernel())->Apply(sizes);
BENCHMARK_CAPTURE(BM_OursI420, scalar, ConvertKernel::Scalar)->Apply(sizes);
BENCHMARK_CAPTURE(BM_OursI420, sse2, ConvertKernel::Sse2)->Apply(sizes);
BENCHMARK(BM_OursNV12)->Apply(sizes);

}  // namespace
BENCHMARK_MAIN();
