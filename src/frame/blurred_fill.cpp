#include "frame/blurred_fill.h"

#include <algorithm>
#include <vector>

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
  const float f = std::clamp((static_cast<float>(i) + 0.5f) * static_cast<float>(src_len) /
                                     static_cast<float>(dst_len) -
                                 0.5f,
                             0.0f, static_cast<float>(src_len - 1));
  const auto i0 = static_cast<std::size_t>(f);
  return {i0, std::min(i0 + 1, src_len - 1), f - static_cast<float>(i0)};
}

struct BilinearJob {
  const std::uint8_t* src;
  std::size_t sw;
  std::size_t sh;
  std::uint8_t* dst;
  std::size_t dw;
  std::size_t dh;
  const BilinearTap* columns;

  void row(std::size_t j) const {
    const BilinearTap ty = bilinear_tap(j, sh, dh);
    const std::uint8_t* r0 = src + ty.i0 * sw;
    const std::uint8_t* r1 = src + ty.i1 * sw;
    std::uint8_t* out = dst + j * dw;
    for (std::size_t i = 0; i < dw; ++i) {
      const BilinearTap& tx = columns[i];
      const float top = static_cast<float>(r0[tx.i0]) * (1.0f - tx.t) +
                        static_cast<float>(r0[tx.i1]) * tx.t;
      const float bottom = static_cast<float>(r1[tx.i0]) * (1.0f - tx.t) +
                           static_cast<float>(r1[tx.i1]) * tx.t;
      const float value = bottom * ty.t + top * (1.0f - ty.t) + 0.5f;
      out[i] = static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
    }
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
  // The column taps are the same on every row: worked out once per plane.
  std::vector<BilinearTap> columns(dw);
  for (std::size_t i = 0; i < dw; ++i) columns[i] = bilinear_tap(i, sw, dw);
  const BilinearJob job{src.data(), sw, sh, dst.data(), dw, dh, columns.data()};
  parallel_for(dh, grain_for_bytes(dw), [&job](std::size_t j) { job.row(j); });
}

Frame frame_fit_blurred(const Frame& frame, std::size_t w, std::size_t h) {
  const std::size_t W = round_down_even(w);
  const std::size_t H = round_down_even(h);
  if (!frame_valid(frame) || frame.luma_size() == 0 || W == 0 || H == 0) return black_frame(W, H);
  if (frame.width * H == frame.height * W) return frame_scale(frame, W, H);

  const std::size_t bw = round_down_even(std::max<std::size_t>(w / 40, 8));
  const std::size_t bh = round_down_even(std::max<std::size_t>(h / 40, 8));
  Frame background = frame_cover(frame, bw, bh);
  box_blur_plane(background.y(), bw, bh, 3);
  box_blur_plane(background.u(), bw / 2, bh / 2, 2);
  box_blur_plane(background.v(), bw / 2, bh / 2, 2);
  for (std::uint8_t& y : background.y()) y = darken(y);

  // The enlargement writes every byte of every plane.
  Frame out = make_frame_for_overwrite(W, H);
  resize_plane_bilinear(background.y(), bw, bh, out.y(), W, H);
  resize_plane_bilinear(background.u(), bw / 2, bh / 2, out.u(), W / 2, H / 2);
  resize_plane_bilinear(background.v(), bw / 2, bh / 2, out.v(), W / 2, H / 2);
  frame_draw_fitted(frame, out);
  return out;
}

}  // namespace merovane
