// AVX2 row kernels, 32 pixels per step. Compiled with -mavx2; called only when the processor has
// it. The arithmetic is exact (same bytes as the scalar kernel):
//
// Luma: G is copied over A so that one unsigned × signed byte multiply-add gives the two exact
// partial sums 16·B + 78·G and 47·R + 79·G (each below 32768); their 16-bit sum (at most 56100)
// wraps in signed arithmetic but is exact as an unsigned word, and ((s + 128) >> 8) + 16 is
// (s + 4224) >> 8 with a logical shift.
//
// Chroma: bytes of a pixel pair are regrouped by channel so that a multiply-add by 1 sums each
// channel of the pair; adding the two rows gives the 2 × 2 sums, >> 2 the averages, which fit
// bytes again. U and V are then byte multiply-adds with the coefficients (all within a signed
// byte) and a horizontal add: the sums lie within ±28815, and ((s + 128) >> 8) + 128 — an
// arithmetic shift — equals (s + 32896) >> 8 with a logical shift on the unsigned word.
//
// Every instruction here works within 128-bit lanes; one final permute per result restores
// pixel order.
#include <immintrin.h>

#include <cstddef>

#include "encode/yuv_kernels.h"

namespace ondix::encode::detail {
namespace {

struct Avx2Consts {
  // (B, G, R, A) → (B, G, R, G) in each pixel.
  __m256i dup_g = _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13,  //
                                   0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
  __m256i y_coef = _mm256_set1_epi32(16 | (78 << 8) | (47 << 16) | (79 << 24));
  __m256i y_bias = _mm256_set1_epi16(4224);
  // Two pixels (B0 G0 R0 A0 B1 G1 R1 A1) → (B0 B1 G0 G1 R0 R1 A0 A1).
  __m256i by_channel = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                        0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  __m256i ones = _mm256_set1_epi8(1);
  // Per averaged pair (B̄, Ḡ, R̄, Ā): U = 112·B̄ − 87·Ḡ − 26·R̄, V = −10·B̄ − 102·Ḡ + 112·R̄.
  __m256i u_coef = _mm256_set1_epi32(static_cast<int>(112u | (static_cast<std::uint8_t>(-87) << 8) |
                                                      (static_cast<std::uint8_t>(-26) << 16)));
  __m256i v_coef = _mm256_set1_epi32(static_cast<int>(
      static_cast<std::uint8_t>(-10) | (static_cast<std::uint8_t>(-102) << 8) | (112u << 16)));
  __m256i c_bias = _mm256_set1_epi16(static_cast<short>(32896));
  // 32-bit units of lane-wise results back to pixel order.
  __m256i unzip = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
};

inline __m256i load(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// 32 pixels (four registers of eight) → 32 luma bytes in order.
inline __m256i luma32(const __m256i px[4], const Avx2Consts& k) {
  __m256i m[4];
  for (int i = 0; i < 4; ++i) {
    m[i] = _mm256_maddubs_epi16(_mm256_shuffle_epi8(px[i], k.dup_g), k.y_coef);
  }
  __m256i a = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(m[0], m[1]), k.y_bias), 8);
  __m256i b = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(m[2], m[3]), k.y_bias), 8);
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), k.unzip);
}

// Averages (B̄, Ḡ, R̄, Ā) of the four pixel pairs of one 8-pixel column group, as words.
inline __m256i block_average(__m256i top, __m256i bottom, const Avx2Consts& k) {
  __m256i t = _mm256_maddubs_epi16(_mm256_shuffle_epi8(top, k.by_channel), k.ones);
  __m256i b = _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, k.by_channel), k.ones);
  return _mm256_srli_epi16(_mm256_add_epi16(t, b), 2);
}

// Sixteen chroma samples as words, in the lane order of the averaged pairs.
inline __m256i chroma(__m256i pairs01, __m256i pairs23, __m256i coef, const Avx2Consts& k) {
  __m256i s =
      _mm256_hadd_epi16(_mm256_maddubs_epi16(pairs01, coef), _mm256_maddubs_epi16(pairs23, coef));
  return _mm256_srli_epi16(_mm256_add_epi16(s, k.c_bias), 8);
}

}  // namespace

std::uint32_t rows_avx2(const std::uint8_t* s0, const std::uint8_t* s1, std::uint32_t width,
                        std::uint8_t* y0, std::uint8_t* y1, const ChromaRow& c) {
  const Avx2Consts k;
  const std::uint32_t blocks = width / 32;
  for (std::uint32_t n = 0; n < blocks; ++n) {
    const std::size_t x = static_cast<std::size_t>(n) * 32;
    __m256i top[4], bottom[4];
    for (int i = 0; i < 4; ++i) {
      top[i] = load(s0 + 4 * x + 32 * i);
      bottom[i] = load(s1 + 4 * x + 32 * i);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), luma32(top, k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), luma32(bottom, k));

    __m256i avg[4];
    for (int i = 0; i < 4; ++i) avg[i] = block_average(top[i], bottom[i], k);
    const __m256i pairs01 = _mm256_packus_epi16(avg[0], avg[1]);
    const __m256i pairs23 = _mm256_packus_epi16(avg[2], avg[3]);
    const __m256i u = chroma(pairs01, pairs23, k.u_coef, k);
    const __m256i v = chroma(pairs01, pairs23, k.v_coef, k);
    const std::size_t ci = x / 2;
    if (c.interleaved) {
      // Each word U | V << 8 is the byte pair (U, V).
      __m256i uv = _mm256_or_si256(u, _mm256_slli_epi16(v, 8));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(c.u + 2 * ci),
                          _mm256_permutevar8x32_epi32(uv, k.unzip));
    } else {
      // Lanes after the pack: (U0-7, V0-7 | U8-15, V8-15) → (U0-15 | V0-15).
      __m256i uv = _mm256_packus_epi16(_mm256_permutevar8x32_epi32(u, k.unzip),
                                       _mm256_permutevar8x32_epi32(v, k.unzip));
      uv = _mm256_permute4x64_epi64(uv, _MM_SHUFFLE(3, 1, 2, 0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(c.u + ci), _mm256_castsi256_si128(uv));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(c.v + ci), _mm256_extracti128_si256(uv, 1));
    }
  }
  return blocks * 32;
}

std::uint32_t row_luma_avx2(const std::uint8_t* s, std::uint32_t width, std::uint8_t* y) {
  const Avx2Consts k;
  const std::uint32_t blocks = width / 32;
  for (std::uint32_t n = 0; n < blocks; ++n) {
    const std::size_t x = static_cast<std::size_t>(n) * 32;
    __m256i px[4];
    for (int i = 0; i < 4; ++i) px[i] = load(s + 4 * x + 32 * i);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), luma32(px, k));
  }
  return blocks * 32;
}

}  // namespace ondix::encode::detail
