#include "frame/blurred_fill.h"

#include <algorithm>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/parallel.h"
#include "frame/fit.h"
#include "frame/scale.h"

namespace merovane {

namespace {

bool plane_fits(std::size_t size, std::size_t w, std::size_t h) {
  return w != 0 && h != 0 && w <= size / h;
}

// One step of the box blur along a line of n samples `step` apart.
void blur_line(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::size_t step) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lo = i == 0 ? 0 : i - 1;
    const std::size_t hi = std::min(i + 1, n - 1);
    unsigned sum = 0;
    for (std::size_t t = lo; t <= hi; ++t) sum += in[t * step];
    out[i * step] = static_cast<std::uint8_t>(sum / static_cast<unsigned>(hi - lo + 1));
  }
}

// Keeps the background behind the foreground from competing with it.
std::uint8_t darken(std::uint8_t y) {
  const unsigned v = y;
  return static_cast<std::uint8_t>(11 * (v - std::min(v, 16u)) / 20 + 16);
}

struct BilinearTap {
  std::size_t i0;
  std::size_t i1;
  float t;
};

// The sampling position of destination index i: centre-aligned, clamped.
BilinearTap bilinear_tap(std::size_t i, std::size_t src_len, std::size_t dst_len) {
  const float f = std::clamp(
      (static_cast<float>(i) + 0.5f) * static_cast<float>(src_len) / static_cast<float>(dst_len) -
          0.5f,
      0.0f, static_cast<float>(src_len - 1));
  const auto i0 = static_cast<std::size_t>(f);
  return {i0, std::min(i0 + 1, src_len - 1), f - static_cast<float>(i0)};
}

// value = bottom * ty + top * (1 - ty) + 0.5, clamped, rounded toward zero.
std::uint8_t blend(float top, float bottom, float ty) {
  return static_cast<std::uint8_t>(
      std::clamp(bottom * ty + top * (1.0f - ty) + 0.5f, 0.0f, 255.0f));
}

void blend_row(const float* top, const float* bottom, float ty, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // The same IEEE operations in the same order as blend(), four at a time.
  const __m128 vt = _mm_set1_ps(ty);
  const __m128 vu = _mm_set1_ps(1.0f - ty);
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 lo = _mm_setzero_ps();
  const __m128 hi = _mm_set1_ps(255.0f);
  const auto four = [&](std::size_t k) {
    const __m128 v = _mm_add_ps(
        _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(bottom + k), vt), _mm_mul_ps(_mm_loadu_ps(top + k), vu)),
        half);
    return _mm_cvttps_epi32(_mm_max_ps(_mm_min_ps(v, hi), lo));
  };
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_packs_epi32(four(i), four(i + 4));
    const __m128i b = _mm_packs_epi32(four(i + 8), four(i + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
  }
#endif
  for (; i < n; ++i) out[i] = blend(top[i], bottom[i], ty);
}

struct BilinearJob {
  std::size_t sh;
  std::uint8_t* dst;
  std::size_t dw;
  std::size_t dh;
  const float* across;  // each source row already interpolated along x, dw floats per row

  void row(std::size_t j) const {
    const BilinearTap ty = bilinear_tap(j, sh, dh);
    blend_row(across + ty.i0 * dw, across + ty.i1 * dw, ty.t, dst + j * dw, dw);
  }
};

}  // namespace

void box_blur_plane(std::span<std::uint8_t> plane, std::size_t pw, std::size_t ph,
                    std::size_t passes) {
  if (!plane_fits(plane.size(), pw, ph)) return;
  std::vector<std::uint8_t> scratch(pw * ph);
  for (std::size_t p = 0; p < passes; ++p) {
    for (std::size_t y = 0; y < ph; ++y) blur_line(&plane[y * pw], &scratch[y * pw], pw, 1);
    for (std::size_t x = 0; x < pw; ++x) blur_line(&scratch[x], &plane[x], ph, pw);
  }
}

void resize_plane_bilinear(std::span<const std::uint8_t> src, std::size_t sw, std::size_t sh,
                           std::span<std::uint8_t> dst, std::size_t dw, std::size_t dh) {
  if (!plane_fits(src.size(), sw, sh) || !plane_fits(dst.size(), dw, dh)) return;
  // top and bottom of every destination sample depend only on the source row
  // and the column: worked out once per source row (the backgrounds this
  // enlarges have a few dozen rows), not once per destination row.
  std::vector<BilinearTap> columns(dw);
  for (std::size_t i = 0; i < dw; ++i) columns[i] = bilinear_tap(i, sw, dw);
  std::vector<float> across(sh * dw);
  for (std::size_t y = 0; y < sh; ++y) {
    const std::uint8_t* p = src.data() + y * sw;
    float* a = across.data() + y * dw;
    for (std::size_t i = 0; i < dw; ++i) {
      const BilinearTap& tx = columns[i];
      a[i] = static_cast<float>(p[tx.i0]) * (1.0f - tx.t) + static_cast<float>(p[tx.i1]) * tx.t;
    }
  }
  const BilinearJob job{sh, dst.data(), dw, dh, across.data()};
  parallel_for(dh, grain_for_bytes(dw), [&job](std::size_t j) { job.row(j); });
}

void frame_fit_blurred_into(const Frame& frame, std::size_t w, std::size_t h, Frame& out) {
  const std::size_t W = round_down_even(w);
  const std::size_t H = round_down_even(h);
  if (!frame_valid(frame) || frame.luma_size() == 0 || W == 0 || H == 0) {
    out = black_frame(W, H);
    return;
  }
  if (frame.width * H == frame.height * W) {
    frame_scale_into(frame, W, H, out);
    return;
  }

  const std::size_t bw = round_down_even(std::max<std::size_t>(w / 40, 8));
  const std::size_t bh = round_down_even(std::max<std::size_t>(h / 40, 8));
  Frame background = frame_cover(frame, bw, bh);
  box_blur_plane(background.y(), bw, bh, 3);
  box_blur_plane(background.u(), bw / 2, bh / 2, 2);
  box_blur_plane(background.v(), bw / 2, bh / 2, 2);
  for (std::uint8_t& y : background.y()) y = darken(y);

  // The enlargement writes every byte of every plane.
  reshape_for_overwrite(out, W, H);
  resize_plane_bilinear(background.y(), bw, bh, out.y(), W, H);
  resize_plane_bilinear(background.u(), bw / 2, bh / 2, out.u(), W / 2, H / 2);
  resize_plane_bilinear(background.v(), bw / 2, bh / 2, out.v(), W / 2, H / 2);
  frame_draw_fitted(frame, out);
}

Frame frame_fit_blurred(const Frame& frame, std::size_t w, std::size_t h) {
  Frame out;
  frame_fit_blurred_into(frame, w, h, out);
  return out;
}

}  // namespace merovane
