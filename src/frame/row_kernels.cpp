#include "frame/row_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define MEROVANE_X86 1
#endif

namespace merovane {

namespace {

#if MEROVANE_X86
__m128i load16(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
void store16(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// SSE2 has no byte shuffle: dwords, then words, then the bytes inside words.
__m128i reverse16(__m128i v) {
  v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
  v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

std::size_t reverse_sse2(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) store16(dst + i, reverse16(load16(src + n - 16 - i)));
  return i;
}

std::size_t halve_sse2(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  const __m128i low = _mm_set1_epi16(0x00ff);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_and_si128(load16(src + 2 * i), low);
    const __m128i b = _mm_and_si128(load16(src + 2 * i + 16), low);
    store16(dst + i, _mm_packus_epi16(a, b));
  }
  return i;
}

// The transpose network on 16 registers r[0..15] (one source row each, a[] is
// scratch), written once for both widths: W is empty for 128-bit registers and
// 256 for 256-bit ones, whose two lanes are two independent 16 x 16 blocks.
// Three rounds of interleaves (bytes, words, dwords) leave a[e * 2 + p] with
// columns 2e and 2e+1 of rows 8p..8p+7; the fourth (quadwords) hands column j
// to STORE(j, v).
#define MEROVANE_TRANSPOSE_16(W, r, a, STORE)                                              \
  do {                                                                                     \
    _Pragma("GCC unroll 8")                                                                \
    for (int k = 0; k < 8; ++k) {                                                          \
      a[k] = _mm##W##_unpacklo_epi8(r[2 * k], r[2 * k + 1]);                               \
      a[k + 8] = _mm##W##_unpackhi_epi8(r[2 * k], r[2 * k + 1]);                           \
    }                                                                                      \
    _Pragma("GCC unroll 8")                                                                \
    for (int c = 0; c < 2; ++c)                                                            \
      _Pragma("GCC unroll 8")                                                              \
      for (int m = 0; m < 4; ++m) {                                                        \
        r[(2 * c) * 4 + m] = _mm##W##_unpacklo_epi16(a[c * 8 + 2 * m], a[c * 8 + 2 * m + 1]); \
        r[(2 * c + 1) * 4 + m] =                                                           \
            _mm##W##_unpackhi_epi16(a[c * 8 + 2 * m], a[c * 8 + 2 * m + 1]);               \
      }                                                                                    \
    _Pragma("GCC unroll 8")                                                                \
    for (int q = 0; q < 4; ++q)                                                            \
      _Pragma("GCC unroll 8")                                                              \
      for (int p = 0; p < 2; ++p) {                                                        \
        a[(2 * q) * 2 + p] = _mm##W##_unpacklo_epi32(r[q * 4 + 2 * p], r[q * 4 + 2 * p + 1]); \
        a[(2 * q + 1) * 2 + p] =                                                           \
            _mm##W##_unpackhi_epi32(r[q * 4 + 2 * p], r[q * 4 + 2 * p + 1]);               \
      }                                                                                    \
    _Pragma("GCC unroll 8")                                                                \
    for (int e = 0; e < 8; ++e) {                                                          \
      STORE(2 * e, _mm##W##_unpacklo_epi64(a[e * 2], a[e * 2 + 1]));                       \
      STORE(2 * e + 1, _mm##W##_unpackhi_epi64(a[e * 2], a[e * 2 + 1]));                   \
    }                                                                                      \
  } while (0)

void transpose_sse2(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst,
                    std::ptrdiff_t dst_stride) {
  __m128i r[16];
  __m128i a[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) r[i] = load16(src + i * src_stride);
#define MEROVANE_STORE_ROW(j, v) store16(dst + (j) * dst_stride, v)
  MEROVANE_TRANSPOSE_16(, r, a, MEROVANE_STORE_ROW);
#undef MEROVANE_STORE_ROW
}

__attribute__((target("avx2"))) __m256i load32(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) void store32(std::uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

__attribute__((target("avx2"))) std::size_t reverse_avx2(const std::uint8_t* src, std::uint8_t* dst,
                                                         std::size_t n) {
  const __m256i in_lane = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15,
                                           14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_shuffle_epi8(load32(src + n - 32 - i), in_lane);
    store32(dst + i, _mm256_permute4x64_epi64(v, _MM_SHUFFLE(1, 0, 3, 2)));
  }
  return i;
}

__attribute__((target("avx2"))) std::size_t halve_avx2(const std::uint8_t* src, std::uint8_t* dst,
                                                       std::size_t n) {
  const __m256i low = _mm256_set1_epi16(0x00ff);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i a = _mm256_and_si256(load32(src + 2 * i), low);
    const __m256i b = _mm256_and_si256(load32(src + 2 * i + 32), low);
    // The pack works per 128-bit lane; the permute puts the quarters in order.
    store32(dst + i, _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), _MM_SHUFFLE(3, 1, 2, 0)));
  }
  return i;
}

// 16 rows of 32 columns: the low lanes carry columns 0..15, the high lanes
// 16..31, through the same network in the instructions of one 16 x 16 block.
__attribute__((target("avx2"))) void transpose_avx2(const std::uint8_t* src,
                                                     std::ptrdiff_t src_stride, std::uint8_t* dst,
                                                     std::ptrdiff_t dst_stride) {
  __m256i r[16];
  __m256i a[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) r[i] = load32(src + i * src_stride);
#define MEROVANE_STORE_ROWS(j, v)                                             \
  do {                                                                        \
    const __m256i row = v;                                                    \
    store16(dst + (j) * dst_stride, _mm256_castsi256_si128(row));             \
    store16(dst + ((j) + 16) * dst_stride, _mm256_extracti128_si256(row, 1)); \
  } while (0)
  MEROVANE_TRANSPOSE_16(256, r, a, MEROVANE_STORE_ROWS);
#undef MEROVANE_STORE_ROWS
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

void reverse_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  std::size_t i = 0;
#if MEROVANE_X86
  i = kHasAvx2 ? reverse_avx2(src, dst, n) : 0;
  i += reverse_sse2(src, dst + i, n - i);
#endif
  for (; i < n; ++i) dst[i] = src[n - 1 - i];
}

void transpose_16x16(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst,
                     std::ptrdiff_t dst_stride) {
#if MEROVANE_X86
  transpose_sse2(src, src_stride, dst, dst_stride);
#else
  for (std::ptrdiff_t j = 0; j < 16; ++j)
    for (std::ptrdiff_t i = 0; i < 16; ++i) dst[j * dst_stride + i] = src[i * src_stride + j];
#endif
}

bool transpose_16x32(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst,
                     std::ptrdiff_t dst_stride) {
#if MEROVANE_X86
  if (kHasAvx2) {
    transpose_avx2(src, src_stride, dst, dst_stride);
    return true;
  }
#endif
  return false;
}

void halve_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  std::size_t i = 0;
#if MEROVANE_X86
  i = kHasAvx2 ? halve_avx2(src, dst, n) : 0;
  i += halve_sse2(src + 2 * i, dst + i, n - i);
#endif
  for (; i < n; ++i) dst[i] = src[2 * i];
}

}  // namespace merovane
