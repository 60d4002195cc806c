// A synthetic desktop for tests and benchmarks: windows with title bars and lines of glyph-like
// text, an editor that gains a character per step and a terminal whose text scrolls. Frames are
// BGRA (alpha 255), deterministic for a seed, updated in place so a step is cheap.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace ondix::encode::testing {

class DesktopScene {
 public:
  DesktopScene(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1);

  // Advances the scene by one frame: the terminal scrolls by `scroll_px` rows, new text appears,
  // and with `noise_side` > 0 a square of that side (a playing video, say) gets fresh noise.
  void step(std::uint32_t scroll_px = 4, std::uint32_t noise_side = 0);

  std::span<const std::uint8_t> pixels() const { return pixels_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t stride() const { return width_ * 4; }

 private:
  struct Rect {
    std::uint32_t x, y, w, h;
  };
  void fill(Rect r, std::uint32_t bgra);
  void draw_window(Rect r, std::uint32_t body);
  void draw_glyph(std::uint32_t x, std::uint32_t y, std::uint32_t ink);
  void draw_text_line(Rect area, std::uint32_t y, std::uint32_t ink);

  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint8_t> pixels_;
  std::mt19937 rng_;
  Rect editor_{};
  Rect terminal_{};
  std::uint32_t caret_x_ = 0;
  std::uint32_t caret_y_ = 0;
  std::uint32_t terminal_fresh_rows_ = 0;
};

// Random BGRA bytes (alpha random too) at the given stride, for conversion tests.
std::vector<std::uint8_t> random_bgra(std::uint32_t width, std::uint32_t height,
                                      std::uint32_t stride, std::uint32_t seed);

}  // namespace ondix::encode::testing
