#include "frame/scale.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/parallel.h"

namespace merovane {

namespace {

template <typename Index>
void fill_index_map(std::size_t n, std::size_t d, std::size_t start, std::size_t end,
                    Index* out) {
  for (std::size_t i = start; i < end; ++i)
    *out++ = static_cast<Index>(std::min(i * n / d, n - 1));
}

// Halving is the common downscale (2160p -> 1080p, and every chroma plane of
// it); its map is 0, 2, 4 ... so sixteen outputs are one pack of 32 inputs.
void row_halve(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi16(0x00ff);
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
  }
#endif
  for (; i < n; ++i) dst[i] = src[2 * i];
}

void row_gather(const std::uint8_t* src, const std::uint32_t* map, std::uint8_t* dst,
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

enum class RowKind { kCopy, kHalve, kGather };

struct ScaleJob {
  const std::uint8_t* src;
  std::size_t src_width;
  std::size_t src_height;
  std::uint8_t* dst;
  std::size_t stride;
  std::size_t x;
  std::size_t y;
  std::size_t rw;
  std::size_t rh;
  RowKind kind;
  const std::uint32_t* map;

  // Destination row y + k of the rectangle.
  void row(std::size_t k) const {
    const std::size_t sy = std::min(k * src_height / rh, src_height - 1);
    const std::uint8_t* s = src + sy * src_width;
    std::uint8_t* d = dst + (y + k) * stride + x;
    switch (kind) {
      case RowKind::kCopy: std::memcpy(d, s, rw); break;
      case RowKind::kHalve: row_halve(s, d, rw); break;
      case RowKind::kGather: row_gather(s, map, d, rw); break;
    }
  }
};

bool fits(std::size_t size, std::size_t width, std::size_t height) {
  return height == 0 || width <= size / height;
}

}  // namespace

std::vector<std::uint64_t> nearest_index_map(std::size_t n, std::size_t d, std::size_t start,
                                             std::size_t end) {
  if (n == 0 || d == 0 || end <= start) return {};
  std::vector<std::uint64_t> map(end - start);
  fill_index_map(n, d, start, end, map.data());
  return map;
}

void scale_plane_into(std::span<const std::uint8_t> src, std::size_t src_width,
                      std::size_t src_height, std::span<std::uint8_t> dst, std::size_t stride,
                      std::size_t x, std::size_t y, std::size_t rw, std::size_t rh) {
  if (rw == 0 || rh == 0 || src_width == 0 || src_height == 0) return;
  if (!fits(src.size(), src_width, src_height)) return;
  if (rw > stride || x > stride - rw) return;
  // The last row written ends at (y + rh - 1) * stride + x + rw.
  const std::size_t row_end = x + rw;
  if (y + rh < y || dst.size() < row_end || y + rh - 1 > (dst.size() - row_end) / stride) return;

  ScaleJob job{src.data(), src_width, src_height, dst.data(), stride, x, y, rw, rh,
               RowKind::kGather, nullptr};
  std::vector<std::uint32_t> map;
  if (src_width == rw) {
    job.kind = RowKind::kCopy;
  } else if (src_width == 2 * rw) {
    job.kind = RowKind::kHalve;
  } else {
    map.resize(rw);
    fill_index_map(src_width, rw, 0, rw, map.data());
    job.map = map.data();
  }
  parallel_for(rh, grain_for_bytes(rw), [&job](std::size_t k) { job.row(k); });
}

Frame frame_scale(const Frame& frame, std::size_t w, std::size_t h) {
  const std::size_t W = round_down_even(w);
  const std::size_t H = round_down_even(h);
  if (!frame_valid(frame) || (frame.luma_size() == 0 && W * H != 0)) return black_frame(W, H);
  if (W == frame.width && H == frame.height) return frame;
  Frame out = make_frame(W, H);
  scale_plane_into(frame.y(), frame.width, frame.height, out.y(), W, 0, 0, W, H);
  scale_plane_into(frame.u(), frame.chroma_width(), frame.chroma_height(), out.u(), W / 2, 0, 0,
                   W / 2, H / 2);
  scale_plane_into(frame.v(), frame.chroma_width(), frame.chroma_height(), out.v(), W / 2, 0, 0,
                   W / 2, H / 2);
  return out;
}

}  // namespace merovane
