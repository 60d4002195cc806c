// What a still screen costs a session: the H.264 bytes the host's video source hands to the
// frame sender per minute while nothing on the screen changes. The screen source captures a
// private 1920×1080 X server whose root window holds a still, detailed picture (a mosaic of
// 8×8 coloured blocks, so a key frame is far from empty), encodes with the program's encoder,
// and its frames are taken as fast as they come; counted over the minute after a 5 s start.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/host/video_thread.h"
#include "core/base/runtime.h"
#include "tests/xvfb/xvfb.h"

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

// Last: Xlib defines macros that clash with the program's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace ondix;
using namespace std::chrono_literals;

namespace {

// Whether an Annex B access unit holds an IDR slice.
bool has_idr(const std::vector<std::uint8_t>& au) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5) return true;
  return false;
}

// Paints the root window once with the mosaic; false when the server cannot be reached.
bool paint_mosaic(const std::string& display_name) {
  Display* d = XOpenDisplay(display_name.c_str());
  if (!d) return false;
  const int w = 1920, h = 1080;
  auto* pixels = static_cast<char*>(std::malloc(std::size_t{w} * h * 4));  // XDestroyImage frees it
  std::uint32_t seed = 12345;
  for (int by = 0; by < h; by += 8)
    for (int bx = 0; bx < w; bx += 8) {
      seed = seed * 1664525u + 1013904223u;
      const std::uint32_t colour = seed >> 8;
      for (int y = by; y < by + 8 && y < h; ++y)
        for (int x = bx; x < bx + 8; ++x)
          std::memcpy(pixels + (std::size_t{y} * w + x) * 4, &colour, 4);
    }
  const int screen = DefaultScreen(d);
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, pixels, w, h, 32, 0);
  const Window root = RootWindow(d, screen);
  Pixmap pm = XCreatePixmap(d, root, w, h, 24);
  GC gc = XCreateGC(d, pm, 0, nullptr);
  XPutImage(d, pm, gc, image, 0, 0, 0, 0, w, h);
  XSetWindowBackgroundPixmap(d, root, pm);
  XClearWindow(d, root);
  XFreeGC(d, gc);
  XFreePixmap(d, pm);
  XDestroyImage(image);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

void BM_IdleScreenBytesPerMinute(benchmark::State& state) {
  auto x = testing::Xvfb::start(1920, 1080);
  if (!paint_mosaic(x->display_name())) {
    state.SkipWithError("X server unreachable");
    return;
  }
  rt::Runtime runtime{1, 1};
  auto ex = runtime.executor();
  for (auto _ : state) {
    auto control = app::host::new_video_control(ex, true, 30);
    app::host::VideoSourceDeps deps;
    deps.x_display = x->display_name();
    auto started = boost::asio::co_spawn(ex,
                                         app::host::start_video_thread(ex, app::host::Fonte::tela,
                                                                       std::nullopt, control, deps),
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
