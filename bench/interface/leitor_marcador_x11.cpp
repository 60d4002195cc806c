// The latency benchmark's reference point on the controlled side: reads the marker that the
// marker page draws straight from the X server (XGetImage of the marker's area, about once a
// millisecond) and prints, for every new frame counter it sees, the wall-clock time of the read
// minus the drawing time the marker carries. That is the marker program's own path to the screen
// (browser compositor → X server), which the end-to-end figure includes but the product does not
// do; the benchmark subtracts its median.
//
//   leitor_marcador_x11 <x> <y> <cell> <bits> <seconds>     (DISPLAY names the X server)
//
// Output: one line per new frame, "<counter> <latency ms>".
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

namespace {

unsigned read_row(XImage* img, int row, int cell, int bits) {
  unsigned value = 0;
  for (int i = 0; i < bits; ++i) {
    const unsigned long p = XGetPixel(img, i * cell + cell / 2, row * cell + cell / 2);
    const unsigned sum = ((p >> 16) & 255) + ((p >> 8) & 255) + (p & 255);
    value = value * 2 + (sum > 382 ? 1 : 0);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "uso: %s x y célula bits segundos\n", argv[0]);
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]), cell = std::atoi(argv[3]),
            bits = std::atoi(argv[4]), seconds = std::atoi(argv[5]);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const Window root = DefaultRootWindow(d);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::set<unsigned> seen;
  while (std::chrono::steady_clock::now() < end) {
    XImage* img = XGetImage(d, root, x, y, static_cast<unsigned>(bits * cell),
                            static_cast<unsigned>(2 * cell), AllPlanes, ZPixmap);
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    if (img) {
      const unsigned t = read_row(img, 0, cell, bits);
      const unsigned second = read_row(img, 1, cell, bits);
      XDestroyImage(img);
      const unsigned n = second >> 8;
      const unsigned check =
          ((t >> 16) + ((t >> 8) & 255) + (t & 255) + (n >> 8) + (n & 255)) & 255;
      if (check == (second & 255) && seen.insert(n).second) {
        const long long shown = now_ms & 0xffffff;
        std::printf("%u %lld\n", n, (shown - t + 0x1000000) % 0x1000000);
        std::fflush(stdout);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  XCloseDisplay(d);
  return 0;
}
