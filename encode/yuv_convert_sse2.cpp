// SSE2 row kernels, 16 pixels per step. Compiled with -msse2; called only when the processor has
// it. Every lane computes exactly the scalar formulas in 32-bit arithmetic (the sums fit easily),
// so the bytes match the scalar kernel.
#include <emmintrin.h>

#include <cstddef>

#include "encode/yuv_kernels.h"

namespace ondix::encode::detail {
namespace {

struct Sse2Consts {
  __m128i low_bytes = _mm_set1_epi16(0x00FF);
  // Per pixel as 16-bit words (B, R) and (G, A).
  __m128i y_br = _mm_set_epi16(47, 16, 47, 16, 47, 16, 47, 16);
  __m128i y_ga = _mm_set_epi16(0, 157, 0, 157, 0, 157, 0, 157);
  // Chroma work on pixel pairs summed into the low 32 bits of each 64-bit lane; the zero
  // coefficients clear the other half.
  __m128i u_br = _mm_set_epi16(0, 0, -26, 112, 0, 0, -26, 112);
  __m128i u_ga = _mm_set_epi16(0, 0, 0, -87, 0, 0, 0, -87);
  __m128i v_br = _mm_set_epi16(0, 0, 112, -10, 0, 0, 112, -10);
  __m128i v_ga = _mm_set_epi16(0, 0, 0, -102, 0, 0, 0, -102);
  __m128i round32 = _mm_set1_epi32(128);
  __m128i y_offset16 = _mm_set1_epi16(16);
  __m128i c_offset16 = _mm_set1_epi16(128);
};

// Four pixels → their luma as 32-bit lanes (before the +16).
inline __m128i luma4(__m128i lo, __m128i hi, const Sse2Consts& k) {
  __m128i s = _mm_add_epi32(_mm_madd_epi16(lo, k.y_br), _mm_madd_epi16(hi, k.y_ga));
  return _mm_srli_epi32(_mm_add_epi32(s, k.round32), 8);
}

inline __m128i luma16(const __m128i lo[4], const __m128i hi[4], const Sse2Consts& k) {
  __m128i a = _mm_packs_epi32(luma4(lo[0], hi[0], k), luma4(lo[1], hi[1], k));
  __m128i b = _mm_packs_epi32(luma4(lo[2], hi[2], k), luma4(lo[3], hi[3], k));
  return _mm_packus_epi16(_mm_add_epi16(a, k.y_offset16), _mm_add_epi16(b, k.y_offset16));
}

inline void split(const std::uint8_t* p, __m128i lo[4], __m128i hi[4], const Sse2Consts& k) {
  for (int i = 0; i < 4; ++i) {
    __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    lo[i] = _mm_and_si128(px, k.low_bytes);
    hi[i] = _mm_srli_epi16(px, 8);
  }
}

// One chroma value per pixel pair of a 4-pixel group, in 32-bit lanes 0 and 2, moved to lanes 0
// and 1 for the caller's unpack.
inline __m128i chroma_pairs(__m128i sum_br, __m128i sum_ga, __m128i c_br, __m128i c_ga,
                            const Sse2Consts& k) {
  __m128i s = _mm_add_epi32(_mm_madd_epi16(sum_br, c_br), _mm_madd_epi16(sum_ga, c_ga));
  s = _mm_srai_epi32(_mm_add_epi32(s, k.round32), 8);
  return _mm_shuffle_epi32(s, _MM_SHUFFLE(3, 1, 2, 0));
}

// Block averages of one 4-pixel group over both rows, as (B̄, R̄) and (Ḡ, Ā) words in the low half
// of each 64-bit lane.
inline void block_average(__m128i lo0, __m128i hi0, __m128i lo1, __m128i hi1, __m128i& br,
                          __m128i& ga) {
  __m128i vbr = _mm_add_epi16(lo0, lo1);
  __m128i vga = _mm_add_epi16(hi0, hi1);
  br = _mm_srli_epi16(_mm_add_epi16(vbr, _mm_srli_epi64(vbr, 32)), 2);
  ga = _mm_srli_epi16(_mm_add_epi16(vga, _mm_srli_epi64(vga, 32)), 2);
}

}  // namespace

std::uint32_t rows_sse2(const std::uint8_t* s0, const std::uint8_t* s1, std::uint32_t width,
                        std::uint8_t* y0, std::uint8_t* y1, const ChromaRow& c) {
  const Sse2Consts k;
  const std::uint32_t blocks = width / 16;
  for (std::uint32_t n = 0; n < blocks; ++n) {
    const std::size_t x = static_cast<std::size_t>(n) * 16;
    __m128i lo0[4], hi0[4], lo1[4], hi1[4];
    split(s0 + 4 * x, lo0, hi0, k);
    split(s1 + 4 * x, lo1, hi1, k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), luma16(lo0, hi0, k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), luma16(lo1, hi1, k));

    __m128i u[4], v[4];
    for (int i = 0; i < 4; ++i) {
      __m128i br, ga;
      block_average(lo0[i], hi0[i], lo1[i], hi1[i], br, ga);
      u[i] = chroma_pairs(br, ga, k.u_br, k.u_ga, k);
      v[i] = chroma_pairs(br, ga, k.v_br, k.v_ga, k);
    }
    // Eight chroma samples in order, as 16-bit words.
    __m128i u16 = _mm_add_epi16(
        _mm_packs_epi32(_mm_unpacklo_epi64(u[0], u[1]), _mm_unpacklo_epi64(u[2], u[3])),
        k.c_offset16);
    __m128i v16 = _mm_add_epi16(
        _mm_packs_epi32(_mm_unpacklo_epi64(v[0], v[1]), _mm_unpacklo_epi64(v[2], v[3])),
        k.c_offset16);
    const std::size_t ci = x / 2;
    if (c.interleaved) {
      // Each word U | V << 8 is the byte pair (U, V).
      __m128i uv = _mm_or_si128(u16, _mm_slli_epi16(v16, 8));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(c.u + 2 * ci), uv);
    } else {
      __m128i uv = _mm_packus_epi16(u16, v16);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(c.u + ci), uv);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(c.v + ci), _mm_srli_si128(uv, 8));
    }
  }
  return blocks * 16;
}

std::uint32_t row_luma_sse2(const std::uint8_t* s, std::uint32_t width, std::uint8_t* y) {
  const Sse2Consts k;
  const std::uint32_t blocks = width / 16;
  for (std::uint32_t n = 0; n < blocks; ++n) {
    const std::size_t x = static_cast<std::size_t>(n) * 16;
    __m128i lo[4], hi[4];
    split(s + 4 * x, lo, hi, k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), luma16(lo, hi, k));
  }
  return blocks * 16;
}

}  // namespace ondix::encode::detail
