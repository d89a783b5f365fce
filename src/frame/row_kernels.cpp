#include "frame/row_kernels.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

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

__attribute__((target("avx2"))) std::size_t stream_avx2(const std::uint8_t* src, std::uint8_t* dst,
                                                        std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i), load32(src + i));
  return i;
}

std::size_t stream_sse2(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), load16(src + i));
  return i;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");
const bool kHasSsse3 = __builtin_cpu_supports("ssse3");

// The first byte of a group in a gather plan: its own offset, always 0, for
// a group of one load, else one of these marks.
constexpr std::uint8_t kByteByByte = 0xff;
constexpr std::uint8_t kThreeLoads = 0xfe;

__attribute__((target("ssse3"))) std::size_t gather_ssse3(const std::uint8_t* src,
                                                          const std::uint32_t* map,
                                                          const std::uint8_t* plan,
                                                          std::uint8_t* dst, std::size_t n) {
  const __m128i k15 = _mm_set1_epi8(15);
  const __m128i k16 = _mm_set1_epi8(16);
  const __m128i k32 = _mm_set1_epi8(32);
  const __m128i clear_mark = _mm_setr_epi8(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const std::uint8_t* from = src + map[i];
    if (plan[i] == 0) {
      store16(dst + i, _mm_shuffle_epi8(load16(from), load16(plan + i)));
    } else if (plan[i] == kThreeLoads) {
      // Offsets 0..47 over three loads: each shuffle takes the bytes of its
      // load and zeroes the others (a mask byte with its top bit set).
      const __m128i m = _mm_and_si128(load16(plan + i), clear_mark);
      const __m128i m0 = _mm_or_si128(m, _mm_cmpgt_epi8(m, k15));
      __m128i m1 = _mm_sub_epi8(m, k16);
      m1 = _mm_or_si128(m1, _mm_cmpgt_epi8(m1, k15));
      const __m128i m2 = _mm_sub_epi8(m, k32);
      const __m128i a = _mm_shuffle_epi8(load16(from), m0);
      const __m128i b = _mm_shuffle_epi8(load16(from + 16), m1);
      const __m128i c = _mm_shuffle_epi8(load16(from + 32), m2);
      store16(dst + i, _mm_or_si128(_mm_or_si128(a, b), c));
    } else {
      for (std::size_t k = i; k < i + 16; ++k) dst[k] = src[map[k]];
    }
  }
  return i;
}

// Two groups of one load each at a time: a load into each 128-bit lane, one
// 256-bit shuffle (which works within lanes) with both groups' offsets.
// Stops at the first pair that is not of that kind, for the narrower path.
__attribute__((target("avx2"))) std::size_t gather_avx2(const std::uint8_t* src,
                                                        const std::uint32_t* map,
                                                        const std::uint8_t* plan,
                                                        std::uint8_t* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n && plan[i] == 0 && plan[i + 16] == 0; i += 32) {
    const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(src + map[i])),
                                              load16(src + map[i + 16]), 1);
    store32(dst + i, _mm256_shuffle_epi8(v, load32(plan + i)));
  }
  return i;
}

// Shuffle masks that interleave 16 R, 16 G and 16 B bytes into 48 bytes of
// R, G, B: kRgbMasks[part][channel] picks the channel's bytes for output
// bytes 16 * part .. 16 * part + 15 (0x80 gives a zero, filled by another).
constexpr std::array<std::array<std::array<std::uint8_t, 16>, 3>, 3> rgb_masks() {
  std::array<std::array<std::array<std::uint8_t, 16>, 3>, 3> m{};
  for (std::size_t part = 0; part < 3; ++part)
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t p = 0; p < 16; ++p) {
        const std::size_t q = 16 * part + p;
        m[part][c][p] = q % 3 == c ? static_cast<std::uint8_t>(q / 3) : 0x80;
      }
  return m;
}
alignas(16) constexpr auto kRgbMasks = rgb_masks();

// The integer BT.601 formulas in 16-bit lanes. 298 C = 256 C + 42 C (and
// likewise for the chroma factors), and floor((256 k + t) / 256) is
// k + floor(t / 256), so each channel is a sum of small terms plus t >> 8,
// with every t within 16 bits: exactly the 32-bit results.
struct Rgb16 {
  __m128i r, g, b;
};
__attribute__((target("ssse3"), always_inline)) inline Rgb16 rgb16(__m128i y, __m128i u, __m128i v) {
  const __m128i k16 = _mm_set1_epi16(16);
  const __m128i k128 = _mm_set1_epi16(128);
  const __m128i c = _mm_sub_epi16(_mm_max_epi16(y, k16), k16);
  const __m128i d = _mm_sub_epi16(u, k128);
  const __m128i e = _mm_sub_epi16(v, k128);
  const __m128i c42 = _mm_add_epi16(_mm_mullo_epi16(c, _mm_set1_epi16(42)), k128);
  // R = C + E + (42 C + 153 E + 128) >> 8
  const __m128i tr = _mm_add_epi16(c42, _mm_mullo_epi16(e, _mm_set1_epi16(153)));
  // G = C - E + (42 C - 100 D + 48 E + 128) >> 8
  const __m128i tg = _mm_add_epi16(_mm_add_epi16(c42, _mm_mullo_epi16(d, _mm_set1_epi16(-100))),
                                   _mm_mullo_epi16(e, _mm_set1_epi16(48)));
  // B = C + 2 D + (42 C + 4 D + 128) >> 8
  const __m128i tb = _mm_add_epi16(c42, _mm_slli_epi16(d, 2));
  return {_mm_add_epi16(_mm_add_epi16(c, e), _mm_srai_epi16(tr, 8)),
          _mm_add_epi16(_mm_sub_epi16(c, e), _mm_srai_epi16(tg, 8)),
          _mm_add_epi16(_mm_add_epi16(c, _mm_add_epi16(d, d)), _mm_srai_epi16(tb, 8))};
}

__attribute__((target("ssse3"))) std::size_t rgb_ssse3(const std::uint8_t* y,
                                                       const std::uint8_t* u,
                                                       const std::uint8_t* v, std::uint8_t* rgb,
                                                       std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i yy = load16(y + i);
    const __m128i uu = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + i / 2));
    const __m128i vv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + i / 2));
    // Each chroma sample serves two pixels.
    const __m128i u2 = _mm_unpacklo_epi8(uu, uu);
    const __m128i v2 = _mm_unpacklo_epi8(vv, vv);
    const Rgb16 lo = rgb16(_mm_unpacklo_epi8(yy, zero), _mm_unpacklo_epi8(u2, zero),
                           _mm_unpacklo_epi8(v2, zero));
    const Rgb16 hi = rgb16(_mm_unpackhi_epi8(yy, zero), _mm_unpackhi_epi8(u2, zero),
                           _mm_unpackhi_epi8(v2, zero));
    // The saturating packs are the clamp to 0..255.
    const __m128i ch[3] = {_mm_packus_epi16(lo.r, hi.r), _mm_packus_epi16(lo.g, hi.g),
                           _mm_packus_epi16(lo.b, hi.b)};
    for (std::size_t part = 0; part < 3; ++part) {
      __m128i out = zero;
      for (std::size_t c = 0; c < 3; ++c)
        out = _mm_or_si128(out, _mm_shuffle_epi8(ch[c], load16(kRgbMasks[part][c].data())));
      store16(rgb + 3 * i + 16 * part, out);
    }
  }
  return i;
}
#endif

std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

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

void stream_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
#if MEROVANE_X86
  // Streaming stores need aligned addresses: the bytes up to the first
  // boundary go the usual way.
  const std::size_t head =
      std::min(n, (32 - reinterpret_cast<std::uintptr_t>(dst) % 32) % 32);
  std::memcpy(dst, src, head);
  std::size_t i = head;
  i += kHasAvx2 ? stream_avx2(src + i, dst + i, n - i) : 0;
  i += stream_sse2(src + i, dst + i, n - i);
  std::memcpy(dst + i, src + i, n - i);
#else
  std::memcpy(dst, src, n);
#endif
}

void stream_fence() {
#if MEROVANE_X86
  _mm_sfence();
#endif
}

void halve_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  std::size_t i = 0;
#if MEROVANE_X86
  i = kHasAvx2 ? halve_avx2(src, dst, n) : 0;
  i += halve_sse2(src + 2 * i, dst + i, n - i);
#endif
  for (; i < n; ++i) dst[i] = src[2 * i];
}

void gather_row_scalar(const std::uint8_t* src, const std::uint32_t* map, std::uint8_t* dst,
                       std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    dst[i] = src[map[i]];
    dst[i + 1] = src[map[i + 1]];
    dst[i + 2] = src[map[i + 2]];
    dst[i + 3] = src[map[i + 3]];
  }
  for (; i < n; ++i) dst[i] = src[map[i]];
}

std::vector<std::uint8_t> gather_plan(const std::uint32_t* map, std::size_t n,
                                      std::size_t row_len) {
  std::vector<std::uint8_t> plan;
#if MEROVANE_X86
  if (!kHasSsse3) return plan;
  plan.resize(n / 16 * 16);
  for (std::size_t g = 0; g < plan.size(); g += 16) {
    const std::uint32_t first = map[g];
    // How far the group reaches from its first source; the loads from there
    // must stay in the row.
    std::uint32_t reach = 0;
    bool forward = true;
    for (std::size_t k = 0; k < 16; ++k) {
      forward = forward && map[g + k] >= first;
      reach = std::max(reach, map[g + k] - first);
    }
    const std::size_t room = first <= row_len ? row_len - first : 0;
    for (std::size_t k = 0; k < 16; ++k)
      plan[g + k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(map[g + k] - first, 0xff));
    if (!forward || (reach < 16 ? room < 16 : reach >= 48 || room < 48)) {
      plan[g] = kByteByByte;
    } else if (reach >= 16) {
      plan[g] = kThreeLoads;
    }
  }
#else
  (void)map;
  (void)n;
  (void)row_len;
#endif
  return plan;
}

void gather_row(const std::uint8_t* src, const std::uint32_t* map,
                const std::vector<std::uint8_t>& plan, std::uint8_t* dst, std::size_t n) {
  std::size_t i = 0;
#if MEROVANE_X86
  if (plan.size() == n / 16 * 16 && !plan.empty()) {
    // A stretch is one-load groups throughout, so the wide path takes the
    // row; in anything else it stops where the first other group is.
    if (kHasAvx2) i = gather_avx2(src, map, plan.data(), dst, plan.size());
    i += gather_ssse3(src, map + i, plan.data() + i, dst + i, plan.size() - i);
  }
#else
  (void)plan;
#endif
  gather_row_scalar(src, map + i, dst + i, n - i);
}

void yuv_row_to_rgb(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                    std::uint8_t* rgb, std::size_t n) {
  std::size_t i = 0;
#if MEROVANE_X86
  if (kHasSsse3) i = rgb_ssse3(y, u, v, rgb, n);
#endif
  for (; i < n; ++i) {
    const int c = std::max<int>(y[i], 16) - 16;
    const int d = u[i / 2] - 128;
    const int e = v[i / 2] - 128;
    // Right shifts of negative ints are arithmetic (C++20): rounding toward
    // minus infinity, as the integer BT.601 formulas expect.
    rgb[3 * i] = clamp_byte((298 * c + 409 * e + 128) >> 8);
    rgb[3 * i + 1] = clamp_byte((298 * c - 100 * d - 208 * e + 128) >> 8);
    rgb[3 * i + 2] = clamp_byte((298 * c + 516 * d + 128) >> 8);
  }
}

}  // namespace merovane
