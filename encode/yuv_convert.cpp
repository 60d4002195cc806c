/*
 * Converts BGRA pictures to 4:2:0, either into one buffer with interleaved chroma or into separate
 * planes supplied by the caller. Both routes share one walk over row pairs, which differs only in
 * where the chroma of each pair goes. For each pair a vector kernel handles as many columns as it
 * can and reports the count, and the scalar code finishes the rest. Odd last rows and columns
 * produce luma but no chroma.
 */
#include "encode/yuv_convert.h"

#include <cstddef>

#include "encode/yuv_kernels.h"

namespace ondix::encode {
namespace detail {

// Continues at column x0, where a vector kernel stopped. x0 has to be even, or the 2 × 2 blocks
// would no longer line up with the chroma index x / 2.
void rows_scalar(const std::uint8_t* s0, const std::uint8_t* s1, std::uint32_t x0,
                 std::uint32_t width, std::uint8_t* y0, std::uint8_t* y1, const ChromaRow& c) {
  // With interleaved chroma, u and v point one byte apart into the same row, so each advances by
  // two per block.
  const std::size_t step = c.interleaved ? 2 : 1;
  std::uint32_t x = x0;
  // Written as x + 1 < width because width - 1 would wrap for a width of 0.
  for (; x + 1 < width; x += 2) {
    const std::uint8_t* a = s0 + 4 * static_cast<std::size_t>(x);
    const std::uint8_t* b = s1 + 4 * static_cast<std::size_t>(x);
    y0[x] = luma_of(a[0], a[1], a[2]);
    y0[x + 1] = luma_of(a[4], a[5], a[6]);
    y1[x] = luma_of(b[0], b[1], b[2]);
    y1[x + 1] = luma_of(b[4], b[5], b[6]);
    // The four pixels are averaged per colour before conversion, rounding down: 10 + 11 + 11 + 11
    // = 43 gives 10. Vector kernels that are to match this code need the same rounding.
    const std::int32_t bb = (a[0] + a[4] + b[0] + b[4]) >> 2;
    const std::int32_t gg = (a[1] + a[5] + b[1] + b[5]) >> 2;
    const std::int32_t rr = (a[2] + a[6] + b[2] + b[6]) >> 2;
    const std::size_t i = (x / 2) * step;
    c.u[i] = u_of(bb, gg, rr);
    c.v[i] = v_of(bb, gg, rr);
  }
  // At width 5 the loop covers columns 0 to 3 and this handles column 4.
  if (x < width) {  // odd last column: luma only
    const std::uint8_t* a = s0 + 4 * static_cast<std::size_t>(x);
    const std::uint8_t* b = s1 + 4 * static_cast<std::size_t>(x);
    y0[x] = luma_of(a[0], a[1], a[2]);
    y1[x] = luma_of(b[0], b[1], b[2]);
  }
}

void row_luma_scalar(const std::uint8_t* s, std::uint32_t x0, std::uint32_t width,
                     std::uint8_t* y) {
  for (std::uint32_t x = x0; x < width; ++x) {
    const std::uint8_t* p = s + 4 * static_cast<std::size_t>(x);
    y[x] = luma_of(p[0], p[1], p[2]);
  }
}

}  // namespace detail

namespace {

using detail::ChromaRow;

void convert_rows(ConvertKernel kernel, const std::uint8_t* s0, const std::uint8_t* s1,
                  std::uint32_t width, std::uint8_t* y0, std::uint8_t* y1, const ChromaRow& c) {
  std::uint32_t done = 0;
  switch (kernel) {
    case ConvertKernel::Avx2:
      done = detail::rows_avx2(s0, s1, width, y0, y1, c);
      break;
    case ConvertKernel::Sse2:
      done = detail::rows_sse2(s0, s1, width, y0, y1, c);
      break;
    case ConvertKernel::Scalar:
      break;
  }
  // Starts at 0 for the scalar kernel and converts the whole row pair; after a vector kernel it
  // fills in only the remaining columns.
  detail::rows_scalar(s0, s1, done, width, y0, y1, c);
}

void convert_luma_row(ConvertKernel kernel, const std::uint8_t* s, std::uint32_t width,
                      std::uint8_t* y) {
  std::uint32_t done = 0;
  switch (kernel) {
    case ConvertKernel::Avx2:
      done = detail::row_luma_avx2(s, width, y);
      break;
    case ConvertKernel::Sse2:
      done = detail::row_luma_sse2(s, width, y);
      break;
    case ConvertKernel::Scalar:
      break;
  }
  detail::row_luma_scalar(s, done, width, y);
}

// Walks the picture row pair by row pair; `chroma_row(k)` gives the destination of block row k.
template <class ChromaFor>
void convert(const std::uint8_t* data, std::uint32_t width, std::uint32_t height,
             std::uint32_t stride, std::uint8_t* y, std::size_t y_stride, ConvertKernel kernel,
             ChromaFor chroma_row) {
  // A height of 5 gives two pairs; row 4 then goes through the luma-only path below and chroma_row
  // is not called for it.
  const std::uint32_t pairs = height / 2;
  for (std::uint32_t k = 0; k < pairs; ++k) {
    const std::uint8_t* s0 = data + static_cast<std::size_t>(2 * k) * stride;
    const std::uint8_t* s1 = s0 + stride;
    std::uint8_t* y0 = y + static_cast<std::size_t>(2 * k) * y_stride;
    convert_rows(kernel, s0, s1, width, y0, y0 + y_stride, chroma_row(k));
  }
  if (height % 2 != 0) {
    const std::size_t last = height - 1;
    convert_luma_row(kernel, data + last * stride, width, y + last * y_stride);
  }
}

bool cpu_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  // Asked at run time, so one binary can run on processors with and without the instruction set.
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool cpu_has_sse2() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("sse2");
#else
  return false;
#endif
}

}  // namespace

std::vector<ConvertKernel> available_kernels() {
  // The order matters: best_kernel takes the last entry, so a preferred kernel has to be added
  // after the ones it should replace.
  std::vector<ConvertKernel> kernels{ConvertKernel::Scalar};
  if (cpu_has_sse2()) kernels.push_back(ConvertKernel::Sse2);
  if (cpu_has_avx2()) kernels.push_back(ConvertKernel::Avx2);
  return kernels;
}

ConvertKernel best_kernel() {
  // The processor is examined on the first call only; initialisation of a local static is
  // thread-safe.
  static const ConvertKernel best = available_kernels().back();
  return best;
}

const char* kernel_name(ConvertKernel kernel) {
  switch (kernel) {
    case ConvertKernel::Scalar:
      return "scalar";
    case ConvertKernel::Sse2:
      return "sse2";
    case ConvertKernel::Avx2:
      return "avx2";
  }
  return "?";
}

bool bgra_layout_ok(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                    std::uint32_t stride) {
  // Computed in 64 bits so that a large width cannot wrap and pass the stride test.
  const std::uint64_t row = 4 * static_cast<std::uint64_t>(width);
  if (stride < row) return false;
  // Returns before height - 1 could wrap at 0. The stride test still applies to empty pictures.
  if (width == 0 || height == 0) return true;
  // The last row may lack its padding: 3 × 2 pixels at stride 16 need 16 + 12 = 28 bytes.
  return data.size() >= static_cast<std::uint64_t>(height - 1) * stride + row;
}

std::vector<std::uint8_t> bgra_to_yuv420(std::span<const std::uint8_t> data, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t stride) {
  return bgra_to_yuv420(data, width, height, stride, best_kernel());
}

std::vector<std::uint8_t> bgra_to_yuv420(std::span<const std::uint8_t> data, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t stride,
                                         ConvertKernel kernel) {
  // A rejected layout gives an empty vector, and so does a valid picture without pixels; callers
  // that care must tell them apart.
  if (!bgra_layout_ok(data, width, height, stride)) return {};
  const std::size_t luma = static_cast<std::size_t>(width) * height;
  // A 4 × 4 picture takes 16 luma and 8 chroma bytes. For odd sizes some chroma bytes are not
  // written and keep the zero set here: 3 × 3 gives 13 bytes, of which the last two stay 0.
  std::vector<std::uint8_t> out(luma * 3 / 2, 0);
  std::uint8_t* chroma = out.data() + luma;
  convert(data.data(), width, height, stride, out.data(), width, kernel, [&](std::uint32_t k) {
    // Chroma rows are as long as luma rows, since each holds width / 2 pairs of U and V.
    std::uint8_t* row = chroma + static_cast<std::size_t>(k) * width;
    return ChromaRow{row, row + 1, true};
  });
  return out;
}

// The caller answers for the sizes: the source must satisfy bgra_layout_ok, y needs height rows of
// y_stride bytes, and u and v each need height / 2 rows of uv_stride bytes.
void bgra_to_i420(const std::uint8_t* data, std::uint32_t width, std::uint32_t height,
                  std::uint32_t stride, const I420Planes& out, ConvertKernel kernel) {
  convert(data, width, height, stride, out.y, out.y_stride, kernel, [&](std::uint32_t k) {
    const std::size_t offset = static_cast<std::size_t>(k) * out.uv_stride;
    return ChromaRow{out.u + offset, out.v + offset, false};
  });
}

}  // namespace ondix::encode
