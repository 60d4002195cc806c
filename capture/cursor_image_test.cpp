/*
 * Checks the cursor pictures from construction to the form that is sent: validation, clamping and
 * hashing, then halving, PNG encoding and the fitting loop that joins them. Expected values are
 * worked out by hand or recomputed apart from the code under test, and the PNG is read back with
 * libpng's simplified API. Pictures come from `solid` or from small patterns, so results repeat
 * from run to run.
 */
#include "capture/cursor_image.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

namespace ondix::capture {
namespace {

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                                std::uint8_t b, std::uint8_t a) {
  std::vector<std::uint8_t> v;
  for (std::uint32_t i = 0; i < w * h; ++i) v.insert(v.end(), {r, g, b, a});
  return v;
}

TEST(CursorImage, RefusesEmptyOrMismatchedPictures) {
  EXPECT_EQ(new_cursor_image(0, 4, 0, 0, {}), nullptr);
  EXPECT_EQ(new_cursor_image(4, 0, 0, 0, {}), nullptr);
  // 2×2 needs 16 bytes: one byte fewer is refused, the exact size accepted.
  EXPECT_EQ(new_cursor_image(2, 2, 0, 0, std::vector<std::uint8_t>(15)), nullptr);
  EXPECT_NE(new_cursor_image(2, 2, 0, 0, std::vector<std::uint8_t>(16)), nullptr);
}

TEST(CursorImage, ClampsHotspotAndKeepsIdStableAndNonZero) {
  auto a = new_cursor_image(3, 2, 10, 10, solid(3, 2, 1, 2, 3, 4));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->hot_x(), 2u);
  EXPECT_EQ(a->hot_y(), 1u);
  // Given directly the (2, 1) that (10, 10) clamps to in a 3×2 picture, so both ids must agree.
  auto b = new_cursor_image(3, 2, 2, 1, solid(3, 2, 1, 2, 3, 4));
  EXPECT_EQ(a->id(), b->id()) << "the id is taken over the clamped hotspot";
  EXPECT_NE(a->id(), 0u);
  auto c = new_cursor_image(3, 2, 1, 1, solid(3, 2, 1, 2, 3, 4));
  EXPECT_NE(a->id(), c->id());
}

TEST(CursorImage, IdIsFnv1aOverSizeHotspotAndPixels) {
  // FNV-1a written out for a 1×1 picture: w, h, hot_x, hot_y little-endian, then RGBA.
  std::uint32_t h = 0x811C9DC5u;
  const std::uint8_t bytes[] = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 8, 7, 6};
  for (std::uint8_t b : bytes) h = (h ^ b) * 16777619u;
  auto img = new_cursor_image(1, 1, 0, 0, {9, 8, 7, 6});
  EXPECT_EQ(img->id(), h);
}

TEST(CursorImage, HalvingFollowsAlphaWeightedMean) {
  EXPECT_EQ(downscale_cursor_half(*new_cursor_image(1, 5, 0, 0, solid(1, 5, 0, 0, 0, 255))),
            nullptr);
  // All four alphas are 0, so there is no weight to divide by; the hidden colour 9 must come out
  // as 0.
  auto clear = downscale_cursor_half(*new_cursor_image(2, 2, 0, 0, solid(2, 2, 9, 9, 9, 0)));
  ASSERT_NE(clear, nullptr);
  EXPECT_EQ(clear->rgba(), (std::vector<std::uint8_t>{0, 0, 0, 0}));

  // Two opaque white, one transparent red, one half-alpha black; odd column dropped.
  std::vector<std::uint8_t> px = {255, 255, 255, 255, 255, 0, 0, 0,   7, 7, 7, 255,
                                  255, 255, 255, 255, 0,   0, 0, 128, 7, 7, 7, 255};
  auto half = downscale_cursor_half(*new_cursor_image(3, 2, 2, 1, px));
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(half->width(), 1u);
  EXPECT_EQ(half->height(), 1u);
  // t = 255 + 0 + 255 + 128 = 638; channel = 255×510 / 638 = 203; alpha 638 / 4 = 159.
  EXPECT_EQ(half->rgba(), (std::vector<std::uint8_t>{203, 203, 203, 159}));
  // Hotspot (2, 1) halves to (1, 0), and column 1 is then clamped to 0 in the one-pixel-wide
  // result.
  EXPECT_EQ(half->hot_x(), 0u);
  EXPECT_EQ(half->hot_y(), 0u);
}

// Decodes with libpng to check what was written.
std::vector<std::uint8_t> decode_rgba(const std::vector<std::uint8_t>& data, png_uint_32& w,
                                      png_uint_32& h, int& color_type) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, data.data(), data.size()));
  w = image.width;
  h = image.height;
  // Must be read before the next assignment: until then `format` describes the file, afterwards it
  // is the layout requested for the decoded pixels.
  color_type = (image.format & PNG_FORMAT_FLAG_ALPHA) ? PNG_COLOR_TYPE_RGB_ALPHA : 0;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.data(), 0, nullptr));
  return out;
}

TEST(CursorImage, PngRoundTripsTheRgbaPixels) {
  std::vector<std::uint8_t> px;
  // Pixel 0 is (0, 255, 7, 0), fully transparent yet coloured, so premultiplying or clearing
  // hidden colours would break the round trip.
  for (int i = 0; i < 5 * 3; ++i)
    px.insert(px.end(), {std::uint8_t(i * 10), std::uint8_t(255 - i), 7, std::uint8_t(i * 17)});
  auto img = new_cursor_image(5, 3, 1, 1, px);
  auto png = encode_cursor_png(*img);
  ASSERT_TRUE(png) << png.error();
  // Guards the eight-byte signature comparison below against reading past a short buffer.
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ(std::memcmp(png->data(), "\x89PNG\r\n\x1a\n", 8), 0);
  // The IHDR data starts at byte 16, after the signature (8), chunk length (4) and type (4). Width
  // and height take 8 bytes and the bit depth byte 24, which puts the colour type at 25 and the
  // interlace method at 28.
  EXPECT_EQ((*png)[25], 6) << "colour type RGBA in IHDR";
  EXPECT_EQ((*png)[28], 0) << "no interlacing";
  png_uint_32 w = 0, h = 0;
  int ct = 0;
  EXPECT_EQ(decode_rgba(*png, w, h, ct), px);
  EXPECT_EQ(w, 5u);
  EXPECT_EQ(h, 3u);
}

TEST(CursorImage, FitsPicturesIntoTheMessageLimits) {
  // Small and plain: sent as it is.
  auto small = new_cursor_image(32, 32, 1, 1, solid(32, 32, 0, 0, 0, 255));
  auto fit = fit_cursor_png(small);
  ASSERT_TRUE(fit && *fit);
  // Compares pointers: without a halving, the same object comes back, not a copy.
  EXPECT_EQ((*fit)->picture, small);
  EXPECT_LE((*fit)->png.size(), kCursorMaxPng);

  // 256×256 of noise: halved to 128 before the first encoding, whose PNG (about 64 kB of
  // incompressible pixels) is too large, so it is halved once more.
  std::vector<std::uint8_t> noise(256 * 256 * 4);
  // The fixed seed makes the noise identical on each run. The top byte is used because the low
  // bits of such a generator repeat quickly and would compress well.
  std::uint32_t x = 12345;
  for (auto& b : noise) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  fit = fit_cursor_png(new_cursor_image(256, 256, 200, 10, noise));
  ASSERT_TRUE(fit && *fit);
  // 128×128×4 is 65536 raw bytes, above the 40960 limit; 64×64×4 is 16384, below it. The hotspot
  // column goes 200, 100, 50.
  EXPECT_EQ((*fit)->picture->width(), 64u);
  EXPECT_EQ((*fit)->picture->hot_x(), 50u);
  EXPECT_LE((*fit)->png.size(), kCursorMaxPng);

  // 2×300: halving to fit 128 rows reaches a width of 1, and the next halving gives none.
  fit = fit_cursor_png(new_cursor_image(2, 300, 0, 0, solid(2, 300, 1, 1, 1, 255)));
  // Not fitting is a success holding an empty optional, distinct from an encoder error, so the two
  // levels are checked apart.
  ASSERT_TRUE(fit);
  EXPECT_FALSE(*fit);
}

}  // namespace
}  // namespace ondix::capture
