// Capture of a 1920×1080 monitor and XTest injection rate, on a private Xvfb.
//
//   capture_bench --benchmark_counters_tabular=true
//
// BM_CaptureChanging: one full frame per iteration (the screen changes before each call).
// BM_CaptureIdle: next_frame with a 50 ms timeout on a still screen; cpu_time/real_time is the
// CPU share spent while waiting. BM_XGetImageBaseline: the same rectangle without shared memory.
// BM_InjectMove / BM_InjectKey: injector operations per second (one round trip each);
// BM_XTestRawBaseline: bare XTest motion requests, flushed every 64, synced at the end.
#include <benchmark/benchmark.h>

#include "capture/screen_capture.h"
#include "input/input_injector.h"
#include "tests/xvfb/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using ondix::testing::Xvfb;

// The server starts on the first call and then serves every benchmark in the process, stopping
// when statics are destroyed at exit. Its single monitor covers the whole 1920×1080 screen, which
// is the display the benchmarks address as DisplayId{0}.
Xvfb& server() {
  static std::unique_ptr<Xvfb> s = [] {
    auto x = Xvfb::start(1920, 1080);
    x->set_monitors({{0, 0, 1920, 1080}});
    return x;
  }();
  return *s;
}

// Draws over its own X connection, separate from the capture's. The GC belongs to that connection,
// so the destructor frees it before closing the display.
struct Painter {
  ::Display* d;
  GC gc;
  explicit Painter(const std::string& name) : d(XOpenDisplay(name.c_str())) {
    gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  }
  ~Painter() {
    XFreeGC(d, gc);
    XCloseDisplay(d);
  }
  void paint(unsigned long colour) {
    XSetForeground(d, gc, colour);
    XFillRectangle(d, DefaultRootWindow(d), gc, 10, 10, 64, 64);
    // Waits until the server has processed the fill, so the change is already on screen when paint
    // returns; a flush would only send the request.
    XSync(d, False);
  }
};

void BM_CaptureChanging(benchmark::State& state) {
  auto capture = std::move(*ondix::capture::create_screen_capture(server().display_name()));
  Painter painter(server().display_name());
  if (!capture->start_duplication(ondix::capture::DisplayId{0})) {
    state.SkipWithError("start failed");
    return;
  }
  (void)capture->next_frame(1s);
  unsigned long colour = 0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The increment comes before the mask, so successive fills use 1, 2, 3 and so on within 24
    // bits, and each differs from the last. Painting and its sync stay out of the measured time.
    painter.paint(++colour & 0xFFFFFF);
    state.ResumeTiming();
    auto f = capture->next_frame(1s);
    // Counts only calls that succeeded and also returned a frame; an error or an empty result adds
    // nothing to the byte total.
    if (f && *f) ++frames;
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.SetBytesProcessed(frames * 1920 * 1080 * 4);
}
BENCHMARK(BM_CaptureChanging)->Unit(benchmark::kMillisecond);

void BM_CaptureIdle(benchmark::State& state) {
  auto capture = std::move(*ondix::capture::create_screen_capture(server().display_name()));
  capture->set_compose_cursor(true);
  (void)capture->start_duplication(ondix::capture::DisplayId{0});
  (void)capture->next_frame(1s);
  std::int64_t frames = 0;
  for (auto _ : state) {
    auto f = capture->next_frame(50ms);
    if (f && *f) ++frames;
  }
  state.counters["frames"] = static_cast<double>(frames);
}
// With no frames arriving, 40 waits of 50 ms take about 2 s. The count is fixed because waiting
// uses little CPU time.
BENCHMARK(BM_CaptureIdle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_XGetImageBaseline(benchmark::State& state) {
  Painter painter(server().display_name());
  for (auto _ : state) {
    XImage* img =
        XGetImage(painter.d, DefaultRootWindow(painter.d), 0, 0, 1920, 1080, AllPlanes, ZPixmap);
    benchmark::DoNotOptimize(img->data);
    // XGetImage allocates a new image on every call; this releases both the structure and its
    // pixels.
    XDestroyImage(img);
  }
}
BENCHMARK(BM_XGetImageBaseline)->Unit(benchmark::kMillisecond);

void BM_InjectMove(benchmark::State& state) {
  auto injector = std::move(*ondix::input::create_input_injector(server().display_name()));
  float x = 0;
  for (auto _ : state) {
    // Sweeps in steps of 0.01, about 19 pixels at this width, and returns to 0 once past 0.9, so
    // successive moves target different positions.
    x = x > 0.9f ? 0.0f : x + 0.01f;
    benchmark::DoNotOptimize(injector->move(x, 0.5f, ondix::capture::DisplayId{0}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InjectMove)->UseRealTime();

void BM_InjectKey(benchmark::State& state) {
  auto injector = std::move(*ondix::input::create_input_injector(server().display_name()));
  bool down = false;
  for (auto _ : state) {
    // The first call is a press, and calls then alternate with releases.
    down = !down;
    benchmark::DoNotOptimize(injector->key(0x68, down));  // F13: harmless
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InjectKey)->UseRealTime();

void BM_XTestRawBaseline(benchmark::State& state) {
  ::Display* d = XOpenDisplay(server().display_name().c_str());
  int i = 0;
  for (auto _ : state) {
    // x runs 0, 7, 14 up to 1918, then wraps to 5, staying inside the screen.
    XTestFakeMotionEvent(d, 0, (i * 7) % 1920, 540, CurrentTime);
    if (++i % 64 == 0) XFlush(d);
  }
  // Sends the up to 63 requests still buffered and waits for the server, outside the timed loop.
  XSync(d, False);
  state.SetItemsProcessed(state.iterations());
  XCloseDisplay(d);
}
BENCHMARK(BM_XTestRawBaseline)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
