// The lowest capture-to-display time the machine allows at one screen size, built from the
// stages the program cannot skip, each timed on its own in this process: the capture of a fresh
// full frame from a private X server of that size (the program's X11 capture), the BGRA → I420
// conversion and the OpenH264 encoding (the program's encoder with the settings the screen source
// uses). The viewer's decode and one display refresh are added by the caller, who measures them
// in the same run. Every frame is a new picture of the synthetic desktop put on the root window
// first (untimed), so capture and encoder see what a busy screen gives them.
//
//   piso_latencia <width> <height> [frames=150]
//
// Prints one JSON line: {"largura", "altura", "quadros", "captura_ms", "conversao_ms",
// "codificacao_ms", "threads"}, each time the median over the frames (codificacao_ms excludes the
// conversion the encoder does first). Run it pinned to the processors the host gets.
#include "capture/screen_capture.h"
#include "encode/openh264_encoder.h"
#include "encode/testing/desktop_scene.h"
#include "encode/yuv_convert.h"
#include "tests/xvfb/xvfb.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Last: Xlib defines macros that clash with the program's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Puts the scene's pixels on the root window and waits until the server has them.
void put_scene(::Display* d, XImage* image, std::uint32_t w, std::uint32_t h) {
  const int screen = DefaultScreen(d);
  XPutImage(d, RootWindow(d, screen), DefaultGC(d, screen), image, 0, 0, 0, 0, w, h);
  XSync(d, False);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "uso: %s largura altura [quadros]\n", argv[0]);
    return 2;
  }
  const auto w = static_cast<std::uint32_t>(std::atoi(argv[1]));
  const auto h = static_cast<std::uint32_t>(std::atoi(argv[2]));
  const int frames = argc > 3 ? std::atoi(argv[3]) : 150;

  auto server = ondix::testing::Xvfb::start(static_cast<int>(w), static_cast<int>(h));
  ::Display* d = XOpenDisplay(server->display_name().c_str());
  if (!d) return 1;
  ondix::encode::testing::DesktopScene scene(w, h);
  const int screen = DefaultScreen(d);
  // The image points at the scene's pixels (updated in place); it is never freed by Xlib.
  XImage* image =
      XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0,
                   const_cast<char*>(reinterpret_cast<const char*>(scene.pixels().data())), w, h,
                   32, static_cast<int>(scene.stride()));

  auto made = ondix::capture::create_screen_capture(server->display_name());
  if (!made) return 1;
  auto capture = std::move(*made);
  auto displays = capture->list_displays();
  if (!displays || displays->empty() || !capture->start_duplication(displays->front().id)) return 1;
  (void)capture->next_frame(1s);

  const ondix::encode::EncoderConfig config{w, h, 60, 12000};
  auto encoder = ondix::encode::new_openh264_encoder(config);
  if (!encoder) return 1;
  const auto kernel = ondix::encode::best_kernel();
  std::vector<std::uint8_t> y(std::size_t{w} * h), u(std::size_t{w / 2} * (h / 2)),
      v(std::size_t{w / 2} * (h / 2));

  std::vector<double> capture_ms, convert_ms, encode_ms;
  for (int n = 0; n < frames; ++n) {
    scene.step();
    put_scene(d, image, w, h);
    auto t0 = Clock::now();
    auto f = capture->next_frame(1s);
    auto t1 = Clock::now();
    if (!f || !*f) continue;
    const auto& frame = **f;
    ondix::encode::bgra_to_i420(frame.data.data(), frame.width, frame.height, frame.stride,
                                {y.data(), u.data(), v.data(), w, w / 2}, kernel);
    auto t2 = Clock::now();
    auto out = (*encoder)->encode({frame.data, frame.width, frame.height, frame.stride,
                                   std::chrono::milliseconds(n * 1000 / 30)},
                                  n == 0);
    auto t3 = Clock::now();
    if (!out) return 1;
    if (n < 10) continue;  // the encoder's start and the first key frame are not the steady state
    capture_ms.push_back(ms(t1 - t0));
    convert_ms.push_back(ms(t2 - t1));
    encode_ms.push_back(std::max(0.0, ms(t3 - t2) - ms(t2 - t1)));
  }
  image->data = nullptr;
  XDestroyImage(image);
  XCloseDisplay(d);
  std::printf(
      "{\"largura\":%u,\"altura\":%u,\"quadros\":%zu,\"captura_ms\":%.2f,\"conversao_ms\":%.2f,"
      "\"codificacao_ms\":%.2f,\"threads\":%u}\n",
      w, h, capture_ms.size(), median(capture_ms), median(convert_ms), median(encode_ms),
      ondix::encode::openh264_worker_threads(ondix::encode::available_processors()));
  return 0;
}
