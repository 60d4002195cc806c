/*
 * Checks the BGRA to NV12 and I420 conversion against a plain per-pixel rendering of the formulas,
 * which shares no arithmetic with the kernels under test. Fixed colours with hand-checkable
 * results anchor the formulas themselves, and random pictures then compare each available kernel
 * with the reference byte for byte. The planar output is checked against the same reference, so
 * both layouts must agree. The remaining cases pin down the edges: row padding, an odd width and
 * buffers too small for the picture.
 */
#include "encode/yuv_convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

#include "encode/testing/desktop_scene.h"

namespace ondix::encode {
namespace {

using testing::random_bgra;

// The conversion as written in its definition, pixel by pixel, for comparison.
std::vector<std::uint8_t> reference_nv12(const std::vector<std::uint8_t>& bgra, std::uint32_t w,
                                         std::uint32_t h, std::uint32_t stride) {
  // Zero filled because odd sizes leave bytes no sample reaches, and the tests compare whole
  // vectors. For 3 × 3 the size is 13: 9 luma, one chroma row of 3 with its last byte unused, and
  // one byte over.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 3 / 2, 0);
  auto px = [&](std::uint32_t x, std::uint32_t y, int c) {
    return static_cast<int>(bgra[static_cast<std::size_t>(y) * stride + 4 * x + c]);
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      out[y * w + x] = static_cast<std::uint8_t>(
          ((47 * px(x, y, 2) + 157 * px(x, y, 1) + 16 * px(x, y, 0) + 128) >> 8) + 16);
    }
  }
  for (std::uint32_t k = 0; k < h / 2; ++k) {
    for (std::uint32_t i = 0; i < w / 2; ++i) {
      int sum[3] = {0, 0, 0};
      for (std::uint32_t dy = 0; dy < 2; ++dy) {
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          for (int c = 0; c < 3; ++c) sum[c] += px(2 * i + dx, 2 * k + dy, c);
        }
      }
      // Each channel is truncated before the coefficients apply, so a sum of 7 counts as 1.
      // Weighting the raw sums and shifting once at the end would give different bytes.
      const int b = sum[0] >> 2, g = sum[1] >> 2, r = sum[2] >> 2;
      const std::size_t at = static_cast<std::size_t>(w) * h + k * w + 2 * i;
      // The shift must round down, not towards zero. Pure red gives −6630 + 128 = −6502, which
      // shifts to −26 and so U = 102; a division would give −25 and 103.
      out[at] = static_cast<std::uint8_t>(((-26 * r - 87 * g + 112 * b + 128) >> 8) + 128);
      out[at + 1] = static_cast<std::uint8_t>(((112 * r - 102 * g - 10 * b + 128) >> 8) + 128);
    }
  }
  return out;
}

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g,
                                std::uint8_t r) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < out.size(); i += 4) {
    out[i] = b;
    out[i + 1] = g;
    out[i + 2] = r;
    out[i + 3] = 255;
  }
  return out;
}

std::string label(ConvertKernel k) { return kernel_name(k); }

// Inputs are in memory order, B first. One y, u, v triple is enough for a whole picture, since a
// uniform block averages to its own colour. White has U = 127, not 128: the U coefficients add up
// to −1, so the sum is −255 + 128 = −127, which shifts to −1.
struct ColourCase {
  const char* name;
  std::uint8_t b, g, r;
  std::uint8_t y, u, v;
};

// Opaque colours and the samples they must give.
constexpr ColourCase kColours[] = {
    {"branco", 255, 255, 255, 235, 127, 128}, {"preto", 0, 0, 0, 16, 128, 128},
    {"vermelho", 0, 0, 255, 63, 102, 240},    {"verde", 0, 255, 0, 172, 41, 26},
    {"azul", 255, 0, 0, 32, 240, 118},        {"cinza", 128, 128, 128, 126, 128, 128},
};

TEST(YuvConvert, ColourVectorsOnEveryKernel) {
  std::string kernels;
  for (ConvertKernel kernel : available_kernels()) kernels += label(kernel) + " ";
  // The kernels depend on the processor, so the test report records which ones this run really
  // covered.
  RecordProperty("kernels", kernels);
  // 2 × 2 is the smallest case; 70 × 4 puts whole vector blocks and a scalar tail in each row.
  for (ConvertKernel kernel : available_kernels()) {
    // 70 is two AVX2 steps of 32 or four SSE2 steps of 16, leaving 6 columns to the scalar kernel
    // either way.
    for (auto [w, h] : {std::pair{2u, 2u}, std::pair{70u, 4u}}) {
      for (const ColourCase& c : kColours) {
        SCOPED_TRACE(label(kernel) + " " + c.name + " " + std::to_string(w));
        const auto out = bgra_to_yuv420(solid(w, h, c.b, c.g, c.r), w, h, w * 4, kernel);
        // Stops here on a wrong size, since the loops below index by it. Both sizes are even, so
        // the chroma is whole pairs and i + 1 stays in range.
        ASSERT_EQ(out.size(), w * h * 3 / 2);
        for (std::size_t i = 0; i < std::size_t{w} * h; ++i) ASSERT_EQ(out[i], c.y) << i;
        for (std::size_t i = std::size_t{w} * h; i < out.size(); i += 2) {
          ASSERT_EQ(out[i], c.u) << i;
          ASSERT_EQ(out[i + 1], c.v) << i;
        }
      }
    }
  }
}

TEST(YuvConvert, TwoByTwoGivesFourLumaThenOnePair) {
  const std::vector<std::uint8_t> px = {0, 0, 255, 255, 255, 255, 255, 255,
                                        0, 0, 0,   255, 255, 0,   0,   255};
  const auto out = bgra_to_yuv420(px, 2, 2, 8, ConvertKernel::Scalar);
  ASSERT_EQ(out.size(), 6u);
  // Covers the chroma pair too: the averages are B 127, G 63, R 127, giving U = 149 and V = 154.
  EXPECT_EQ(out, reference_nv12(px, 2, 2, 8));
  EXPECT_EQ(out[0], 63);   // red
  EXPECT_EQ(out[1], 235);  // white
  EXPECT_EQ(out[2], 16);   // black
  EXPECT_EQ(out[3], 32);   // blue
}

class YuvKernels : public ::testing::TestWithParam<std::tuple<std::uint32_t, std::uint32_t>> {};

// Every kernel gives the scalar kernel's bytes, and the scalar kernel gives the definition's, on
// random pictures of even and odd sizes; the source is exactly as long as its rows need, so a
// read past the last row's 4 × width bytes trips the address sanitizer.
TEST_P(YuvKernels, BitExactWithDefinition) {
  const auto [w, h] = GetParam();
  for (std::uint32_t pad : {0u, 12u}) {
    const std::uint32_t stride = 4 * w + pad;
    auto src = random_bgra(w, h, stride, w * 7919 + h + pad);
    // Drops the last row's padding: 3 × 3 with pad 12 has stride 24 and keeps 2 × 24 + 12 = 60
    // bytes. Needs h of at least 1, or h − 1 wraps.
    src.resize(static_cast<std::size_t>(h - 1) * stride + 4 * w);
    const auto expected = reference_nv12(src, w, h, stride);
    for (ConvertKernel kernel : available_kernels()) {
      SCOPED_TRACE(label(kernel) + " pad " + std::to_string(pad));
      EXPECT_EQ(bgra_to_yuv420(src, w, h, stride, kernel), expected);

      // The planar form holds the same samples.
      const std::uint32_t cw = w / 2, ch = h / 2;
      // A 1 × 1 picture has no whole block, so both chroma planes are empty and the loops below do
      // not run.
      std::vector<std::uint8_t> y(std::size_t{w} * h), u(std::size_t{cw} * ch), v(u.size());
      bgra_to_i420(src.data(), w, h, stride, {y.data(), u.data(), v.data(), w, cw}, kernel);
      ASSERT_TRUE(std::equal(y.begin(), y.end(), expected.begin()));
      for (std::uint32_t k = 0; k < ch; ++k) {
        for (std::uint32_t i = 0; i < cw; ++i) {
          const std::size_t at = std::size_t{w} * h + std::size_t{k} * w + 2 * i;
          ASSERT_EQ(u[k * cw + i], expected[at]) << k << "," << i;
          ASSERT_EQ(v[k * cw + i], expected[at + 1]) << k << "," << i;
        }
      }
    }
  }
}

// Widths fall on either side of the 16 and 32 pixel steps: 15 is all scalar, 16 is exactly one
// SSE2 step, 33 and 97 leave a single odd column. Odd heights leave a last row with luma only.
INSTANTIATE_TEST_SUITE_P(Sizes, YuvKernels,
                         ::testing::Values(std::tuple{1u, 1u}, std::tuple{2u, 2u},
                                           std::tuple{3u, 3u}, std::tuple{15u, 2u},
                                           std::tuple{16u, 3u}, std::tuple{31u, 5u},
                                           std::tuple{33u, 4u}, std::tuple{64u, 2u},
                                           std::tuple{97u, 9u}, std::tuple{1366u, 768u},
                                           std::tuple{1367u, 769u}));

TEST(YuvConvert, BytesPastTheRowAreNeverRead) {
  // Same picture with and without 20 bytes of noise after each row.
  const std::uint32_t w = 37, h = 6;
  const auto tight = random_bgra(w, h, 4 * w, 5);
  // Width 37 leaves 5 columns after the last vector step, next to the filler, so a kernel that let
  // padding into its results would differ from the tight run.
  std::vector<std::uint8_t> padded(static_cast<std::size_t>(4 * w + 20) * h, 0xA5);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::memcpy(&padded[y * (4 * w + 20)], &tight[y * 4 * w], 4 * w);
  }
  for (ConvertKernel kernel : available_kernels()) {
    EXPECT_EQ(bgra_to_yuv420(padded, w, h, 4 * w + 20, kernel),
              bgra_to_yuv420(tight, w, h, 4 * w, kernel));
  }
}

TEST(YuvConvert, OddWidthLeavesLastChromaByteZero) {
  const auto src = solid(5, 2, 255, 255, 255);
  const auto out = bgra_to_yuv420(src, 5, 2, 20);
  ASSERT_EQ(out.size(), 15u);
  // Chroma row: (U, V) (U, V) then the unused byte.
  EXPECT_EQ(out[10], 127);
  EXPECT_EQ(out[13], 128);
  // Column 4 belongs to no whole block, so its chroma byte keeps the initial zero.
  EXPECT_EQ(out[14], 0);
}

TEST(YuvConvert, RefusesBuffersThatDoNotCoverThePicture) {
  const auto src = solid(8, 4, 1, 2, 3);
  EXPECT_TRUE(bgra_to_yuv420(src, 8, 4, 31).empty());  // stride < 4w
  // Four rows of 32 bytes need all 128, so one byte less is refused.
  EXPECT_TRUE(bgra_to_yuv420(std::span(src).first(src.size() - 1), 8, 4, 32).empty());  // short
  EXPECT_FALSE(bgra_to_yuv420(src, 8, 4, 32).empty());
}

}  // namespace
}  // namespace ondix::encode
