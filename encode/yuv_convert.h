// BGRA → YUV 4:2:0 with BT.709 limited-range integer coefficients, the conversion both encoders
// feed on. Every kernel gives the same bytes as the scalar one; the vector kernels are chosen at
// run time from what the processor supports.
//
//   Y = ((47·R + 157·G + 16·B + 128) >> 8) + 16                     per pixel
//   U = ((−26·R̄ − 87·Ḡ + 112·B̄ + 128) >> 8) + 128                   per 2 × 2 block
//   V = ((112·R̄ − 102·Ḡ − 10·B̄ + 128) >> 8) + 128
//
// where R̄, Ḡ, B̄ are the block's channel sums >> 2 (truncated) and >> 8 is an arithmetic shift.
// Chroma covers the floor(w/2) × floor(h/2) whole blocks; an odd last column or row has luma only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ondix::encode {

enum class ConvertKernel { Scalar, Sse2, Avx2 };

// The kernels this processor can run, scalar first.
std::vector<ConvertKernel> available_kernels();
// The fastest available kernel (what the encoders use).
ConvertKernel best_kernel();
const char* kernel_name(ConvertKernel kernel);

// True when `data` holds `height` rows of `width` BGRA pixels at `stride` bytes per row
// (stride ≥ 4 × width; the last row needs only 4 × width bytes).
bool bgra_layout_ok(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                    std::uint32_t stride);

// The NV12 picture: w × h luma bytes, then h/2 rows of w bytes holding (U, V) pairs; w × h × 3 / 2
// bytes in all, zero where nothing is written. Returns an empty vector when the layout is not
// `bgra_layout_ok`. Bytes past 4 × width in a source row are never read.
std::vector<std::uint8_t> bgra_to_yuv420(std::span<const std::uint8_t> data, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t stride);
std::vector<std::uint8_t> bgra_to_yuv420(std::span<const std::uint8_t> data, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t stride,
                                         ConvertKernel kernel);

// Planar destination for the I420 form: the same samples as the NV12 picture, U and V apart.
struct I420Planes {
  std::uint8_t* y;
  std::uint8_t* u;
  std::uint8_t* v;
  std::uint32_t y_stride;
  std::uint32_t uv_stride;
};

// Writes the I420 form straight into `out` (w × h luma, floor(w/2) × floor(h/2) chroma per plane).
// The layout must be `bgra_layout_ok`; the caller sizes the planes.
void bgra_to_i420(const std::uint8_t* data, std::uint32_t width, std::uint32_t height,
                  std::uint32_t stride, const I420Planes& out, ConvertKernel kernel);

}  // namespace ondix::encode
