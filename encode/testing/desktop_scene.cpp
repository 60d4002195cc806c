/*
 * Paints a fake desktop into one BGRA buffer and then changes that buffer in place, frame by
 * frame. The constructor paints back to front, so the terminal, drawn last, covers part of the
 * editor and the editor part of the document. Each step shifts the terminal rows up, types one
 * glyph at the caret and optionally writes a square of noise. A single generator decides glyph
 * shapes, word lengths, line breaks and noise, so the order of draws is part of the result: an
 * added or removed draw changes what follows it for the same seed.
 */
#include "encode/testing/desktop_scene.h"

#include <algorithm>
#include <cstring>

namespace ondix::encode::testing {
namespace {

constexpr std::uint32_t kGlyphW = 7;
constexpr std::uint32_t kGlyphH = 11;
// Line pitch: 11 glyph rows plus 5 rows of spacing.
constexpr std::uint32_t kLine = 16;

}  // namespace

DesktopScene::DesktopScene(std::uint32_t width, std::uint32_t height, std::uint32_t seed)
    : width_(width),
      height_(height),
      pixels_(static_cast<std::size_t>(width) * height * 4),
      rng_(seed) {
  // Desktop background: a vertical gradient.
  for (std::uint32_t y = 0; y < height_; ++y) {
    // Runs from 60 at the top to just under 140: with a height of 1080 the last row gets 60 + 1079
    // * 80 / 1080 = 139, so no channel overflows its byte when shifted.
    const std::uint32_t shade = 60 + (y * 80) / std::max(1u, height_);
    fill({0, y, width_, 1}, 0xFF000000u | (shade << 16) | ((shade / 2 + 40) << 8) | 30);
  }
  // Taskbar.
  const std::uint32_t bar = std::min(height_, 40u);
  fill({0, height_ - bar, width_, bar}, 0xFF202428u);

  // A document window, an editor and a terminal.
  Rect doc{width_ / 20, height_ / 12, width_ / 2, height_ / 2};
  draw_window(doc, 0xFFFFFFFFu);
  // Text starts 40 rows down, clear of the title bar, and stops while a whole line pitch still
  // fits above the bottom border.
  for (std::uint32_t y = doc.y + 40; y + kLine < doc.y + doc.h; y += kLine) {
    draw_text_line(doc, y, 0xFF202020u);
  }
  editor_ = {width_ / 3, height_ / 3, width_ / 2, height_ / 2};
  draw_window(editor_, 0xFFF4F4F0u);
  caret_x_ = editor_.x + 10;
  caret_y_ = editor_.y + 40;
  terminal_ = {width_ / 2 + width_ / 10, height_ / 10, width_ / 3, (height_ * 2) / 3};
  draw_window(terminal_, 0xFF101010u);
  for (std::uint32_t y = terminal_.y + 40; y + kLine < terminal_.y + terminal_.h; y += kLine) {
    draw_text_line(terminal_, y, 0xFF40E040u);
  }
}

// Clips on the right and bottom only; a rectangle that starts outside the picture leaves the loops
// empty. Colours are written as 0xAARRGGBB, which a little-endian machine stores as the bytes B,
// G, R, A.
void DesktopScene::fill(Rect r, std::uint32_t bgra) {
  const std::uint32_t x1 = std::min(width_, r.x + r.w);
  const std::uint32_t y1 = std::min(height_, r.y + r.h);
  for (std::uint32_t y = r.y; y < y1; ++y) {
    std::uint8_t* row = pixels_.data() + (static_cast<std::size_t>(y) * width_) * 4;
    for (std::uint32_t x = r.x; x < x1; ++x) std::memcpy(row + 4 * x, &bgra, 4);
  }
}

void DesktopScene::draw_window(Rect r, std::uint32_t body) {
  fill(r, 0xFF505860u);                                // border
  fill({r.x + 1, r.y + 1, r.w - 2, 28}, 0xFF3C5A8Cu);  // title bar
  for (std::uint32_t i = 0; i < 3; ++i)
    fill({r.x + r.w - 24 - 20 * i, r.y + 8, 12, 12}, 0xFFD0D0D0u);
  std::uint32_t tx = r.x + 10;
  // At most 12 title glyphs, stopped 80 pixels before the right edge because the leftmost of the
  // three buttons begins at 64.
  for (int i = 0; i < 12 && tx + kGlyphW < r.x + r.w - 80; ++i, tx += kGlyphW + 1) {
    draw_glyph(tx, r.y + 9, 0xFFFFFFFFu);
  }
  fill({r.x + 1, r.y + 30, r.w - 2, r.h - 31}, body);
}

void DesktopScene::draw_glyph(std::uint32_t x, std::uint32_t y, std::uint32_t ink) {
  // A random 5 × 9 bit pattern drawn 1:1 inside a 7 × 11 cell, like small anti-alias-free text.
  std::uint64_t bits = rng_();
  // The pattern needs 45 bits (highest index 8 * 5 + 4 = 44), more than one 32-bit draw gives.
  // Only set bits are painted, so the background has to be cleared beforehand.
  bits = (bits << 32) | rng_();
  for (std::uint32_t gy = 0; gy < kGlyphH - 2; ++gy) {
    for (std::uint32_t gx = 0; gx < kGlyphW - 2; ++gx) {
      if ((bits >> ((gy * 5 + gx) % 64)) & 1) fill({x + 1 + gx, y + 1 + gy, 1, 1}, ink);
    }
  }
}

void DesktopScene::draw_text_line(Rect area, std::uint32_t y, std::uint32_t ink) {
  const std::uint32_t words = 3 + rng_() % 10;
  std::uint32_t x = area.x + 10;
  for (std::uint32_t w = 0; w < words; ++w) {
    const std::uint32_t letters = 2 + rng_() % 8;
    for (std::uint32_t l = 0; l < letters; ++l) {
      // Stops in mid-word at the right margin, without drawing the numbers for the remaining
      // letters. Only x and w of the area matter here; the row comes from y.
      if (x + kGlyphW + 10 >= area.x + area.w) return;
      draw_glyph(x, y, ink);
      x += kGlyphW + 1;
    }
    x += kGlyphW;
  }
}

void DesktopScene::step(std::uint32_t scroll_px, std::uint32_t noise_side) {
  // Terminal body scrolls up; a new line is drawn once enough rows are free.
  const std::uint32_t top = terminal_.y + 31;
  const std::uint32_t bottom = std::min(height_, terminal_.y + terminal_.h);
  const std::uint32_t left = terminal_.x + 1;
  const std::uint32_t cols = terminal_.w - 2;
  // Keeps bottom - scroll_px from rising above the terminal's text area; at the limit nothing is
  // copied and the whole area is cleared.
  scroll_px = std::min(scroll_px, bottom - top);
  // Goes from top to bottom so that each source row, which lies lower, is read before it is
  // overwritten.
  for (std::uint32_t y = top; y + scroll_px < bottom; ++y) {
    std::uint8_t* dst = pixels_.data() + (static_cast<std::size_t>(y) * width_ + left) * 4;
    std::memcpy(dst, dst + static_cast<std::size_t>(scroll_px) * width_ * 4, cols * 4);
  }
  fill({left, bottom - scroll_px, cols, scroll_px}, 0xFF101010u);
  terminal_fresh_rows_ += scroll_px;
  // With 4 rows per step the count goes 4, 8, 12, 16 and a line appears on every fourth step. Rows
  // beyond 16 are not carried over.
  if (terminal_fresh_rows_ >= kLine) {
    terminal_fresh_rows_ = 0;
    draw_text_line({terminal_.x, 0, terminal_.w, 0}, bottom - kLine, 0xFF40E040u);
  }

  // One more character typed in the editor.
  if (caret_x_ + 2 * kGlyphW >= editor_.x + editor_.w || rng_() % 9 == 0) {
    caret_x_ = editor_.x + 10;
    caret_y_ += kLine;
    // A full editor is blanked and typing restarts at its first line.
    if (caret_y_ + kLine >= editor_.y + editor_.h) {
      caret_y_ = editor_.y + 40;
      fill({editor_.x + 1, editor_.y + 31, editor_.w - 2, editor_.h - 32}, 0xFFF4F4F0u);
    }
  }
  draw_glyph(caret_x_, caret_y_, 0xFF101080u);
  caret_x_ += kGlyphW + 1;

  // The square starts at an eighth of the width and a quarter of the height, so half of either
  // dimension keeps it inside the picture.
  const std::uint32_t side = std::min({noise_side, width_ / 2, height_ / 2});
  for (std::uint32_t y = height_ / 4; y < height_ / 4 + side; ++y) {
    std::uint8_t* row = pixels_.data() + (static_cast<std::size_t>(y) * width_ + width_ / 8) * 4;
    for (std::uint32_t x = 0; x < side; ++x) {
      const std::uint32_t v = rng_() | 0xFF000000u;
      std::memcpy(row + 4 * x, &v, 4);
    }
  }
}

// The width is ignored because row padding gets random bytes too. Up to three bytes at the end
// stay zero if the total is not a multiple of four.
std::vector<std::uint8_t> random_bgra(std::uint32_t /*width*/, std::uint32_t height,
                                      std::uint32_t stride, std::uint32_t seed) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(stride) * height);
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i + 4 <= out.size(); i += 4) {
    const std::uint32_t v = rng();
    std::memcpy(out.data() + i, &v, 4);
  }
  return out;
}

}  // namespace ondix::encode::testing
