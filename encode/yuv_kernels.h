// Row kernels behind yuv_convert.cpp. Each vector kernel converts the leading columns it can
// handle in whole blocks and returns how many it did (always even); the scalar kernel finishes the
// rest, so every kernel reads only the 4 × width bytes of each row it is given.
//
// The vector kernels live in files compiled with their own instruction sets; they must not call
// the inline helpers below, whose out-of-line copies could otherwise be taken from such a file
// and run on a processor without those instructions.
#pragma once

#include <cstdint>

namespace ondix::encode::detail {

// Chroma destination of one row pair: U and V samples `step` bytes apart (1: planar, 2: the
// interleaved NV12 row, with `v` = `u` + 1).
struct ChromaRow {
  std::uint8_t* u;
  std::uint8_t* v;
  bool interleaved;
};

inline std::uint8_t luma_of(std::uint32_t b, std::uint32_t g, std::uint32_t r) {
  return static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}

// r, g, b are block averages (0..255). The shift of a negative sum rounds towards minus infinity.
inline std::uint8_t u_of(std::int32_t b, std::int32_t g, std::int32_t r) {
  return static_cast<std::uint8_t>(((-26 * r - 87 * g + 112 * b + 128) >> 8) + 128);
}
inline std::uint8_t v_of(std::int32_t b, std::int32_t g, std::int32_t r) {
  return static_cast<std::uint8_t>(((112 * r - 102 * g - 10 * b + 128) >> 8) + 128);
}

// Columns [x0, width) of two rows; x0 even.
void rows_scalar(const std::uint8_t* s0, const std::uint8_t* s1, std::uint32_t x0,
                 std::uint32_t width, std::uint8_t* y0, std::uint8_t* y1, const ChromaRow& c);
// Luma of columns [x0, width) of one row.
void row_luma_scalar(const std::uint8_t* s, std::uint32_t x0, std::uint32_t width, std::uint8_t* y);

std::uint32_t rows_sse2(const std::uint8_t* s0, const std::uint8_t* s1, std::uint32_t width,
                        std::uint8_t* y0, std::uint8_t* y1, const ChromaRow& c);
std::uint32_t row_luma_sse2(const std::uint8_t* s, std::uint32_t width, std::uint8_t* y);

std::uint32_t rows_avx2(const std::uint8_t* s0, const std::uint8_t* s1, std::uint32_t width,
                        std::uint8_t* y0, std::uint8_t* y1, const ChromaRow& c);
std::uint32_t row_luma_avx2(const std::uint8_t* s, std::uint32_t width, std::uint8_t* y);

}  // namespace ondix::encode::detail
