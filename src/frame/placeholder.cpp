/*
 * Draws a still picture of a ring around a dot on a flat fill. The planes are filled completely
 * first, because the frame starts uninitialised; the shapes then change luma only, so they keep
 * the fill's tint. Their sizes all scale with the shorter side.
 */
#include "frame/placeholder.h"

#include <algorithm>
#include <cmath>

namespace merovane {

namespace {

constexpr std::uint8_t kFillY = 28;
constexpr std::uint8_t kFillU = 136;
constexpr std::uint8_t kFillV = 124;
constexpr std::uint8_t kRingY = 150;
constexpr std::uint8_t kDotY = 110;

}  // namespace

Frame placeholder_frame(std::size_t w, std::size_t h) {
  Frame f = make_frame_for_overwrite(w, h);
  if (f.luma_size() == 0) return f;
  std::fill(f.y().begin(), f.y().end(), kFillY);
  std::fill(f.u().begin(), f.u().end(), kFillU);
  std::fill(f.v().begin(), f.v().end(), kFillV);

  const float W = static_cast<float>(f.width);
  const float H = static_cast<float>(f.height);
  // At 1280 x 720 r is 86.4, t about 10.4 and d about 30.2, so the ring spans roughly 76 to 97
  // samples from the centre, clear of the dot.
  const float r = 0.12f * std::min(W, H);
  const float t = 0.12f * r;
  const float d = 0.35f * r;
  const float cx = W * 0.5f;
  const float cy = H * 0.5f;
  // Beyond r + t from the centre nothing is drawn; the margin keeps the box
  // from clipping a sample that rounding puts just inside.
  const float reach = r + t + 2.0f;
  const auto lo = [](float c, float extent) {
    // Clamped before the cast, since converting a negative float to an unsigned type is undefined.
    return static_cast<std::size_t>(std::max(0.0f, std::floor(c - extent)));
  };
  const auto hi = [](float c, float extent, std::size_t n) {
    // One past the last sample to visit, capped at the plane's size.
    return std::min(n, static_cast<std::size_t>(std::max(0.0f, std::ceil(c + extent))) + 1);
  };
  const std::size_t x_end = hi(cx, reach, f.width);
  const std::size_t y_end = hi(cy, reach, f.height);
  for (std::size_t y = lo(cy, reach); y < y_end; ++y) {
    const float dy = static_cast<float>(y) - cy;
    std::uint8_t* row = f.y().data() + y * f.width;
    for (std::size_t x = lo(cx, reach); x < x_end; ++x) {
      const float dx = static_cast<float>(x) - cx;
      const float dist = std::sqrt(dx * dx + dy * dy);
      if (std::fabs(dist - r) < t) {
        row[x] = kRingY;
      } else if (dist < d) {
        row[x] = kDotY;
      }
    }
  }
  return f;
}

}  // namespace merovane
