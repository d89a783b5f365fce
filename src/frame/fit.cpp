/*
 * Works out where a picture lands when its shape differs from the target's, and leaves the pixel
 * work to the scaler and frame_crop. Fitting scales by the smaller axis ratio and draws over an
 * existing frame, so the background must be painted first, as frame_fit_bars does in black.
 * Covering picks a centred window, crops to it and scales the result.
 */
#include "frame/fit.h"

#include <algorithm>
#include <limits>

#include "frame/scale.h"

namespace merovane {

namespace {

// Rounds toward zero; NaN and negatives give 0, values too large the maximum.
std::size_t to_size_saturating(double v) {
  // v > 0.0 is false for NaN, so the negated test catches it too.
  if (!(v > 0.0)) return 0;
  // The bound is 2^64; converting a double that large to a 64-bit size_t would be undefined.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

bool drawable(const Frame& f) { return frame_valid(f) && f.luma_size() != 0; }

}  // namespace

void frame_draw_fitted(const Frame& src, Frame& dst) {
  if (!drawable(src) || !drawable(dst)) return;
  const std::size_t W = dst.width;
  const std::size_t H = dst.height;
  const double s = std::min(static_cast<double>(W) / static_cast<double>(src.width),
                            static_cast<double>(H) / static_cast<double>(src.height));
  const std::size_t fw =
      std::clamp<std::size_t>(to_size_saturating(static_cast<double>(src.width) * s), 2, W);
  const std::size_t fh =
      std::clamp<std::size_t>(to_size_saturating(static_cast<double>(src.height) * s), 2, H);
  const std::size_t fwe = round_down_even(fw);
  const std::size_t fhe = round_down_even(fh);
  // A 640 x 480 picture in 1280 x 720 gets s = 1.5, so 960 x 720 at x = 160, y = 0. Rounding x
  // down to even makes the chroma origin (W - fwe) / 4 exactly half of it, here 80.
  const std::size_t x = round_down_even((W - fwe) / 2);
  const std::size_t y = round_down_even((H - fhe) / 2);
  scale_frame_into(src, dst,
                   Placement{x, y, fwe, fhe, (W - fwe) / 4, (H - fhe) / 4, fw / 2, fh / 2});
}

Frame frame_fit_bars(const Frame& frame, std::size_t w, std::size_t h) {
  if (w == frame.width && h == frame.height && frame_valid(frame)) return frame;
  Frame out = black_frame(w, h);
  frame_draw_fitted(frame, out);
  return out;
}

FrameRect cover_window(std::size_t width, std::size_t height, std::size_t w, std::size_t h) {
  const std::size_t W = round_down_even(w);
  const std::size_t H = round_down_even(h);
  if (width * H == height * W) return FrameRect{0, 0, width, height};
  std::size_t cw = width;
  std::size_t ch = height;
  // Cross products compare the shapes without division. 640 x 480 for 1280 x 720 is too tall
  // (460800 < 614400), so ch = 360 and the window starts at y = 60.
  if (width * H > height * W) {
    cw = height * W / H;
  } else {
    ch = width * H / W;
  }
  // As frame_crop rounds a rectangle: the origin down to even, the size down
  // to even, cut to what remains and at least 2.
  const std::size_t x = round_down_even((width - cw) / 2);
  const std::size_t y = round_down_even((height - ch) / 2);
  return FrameRect{x, y, std::max<std::size_t>(std::min(round_down_even(cw), width - x), 2),
                   std::max<std::size_t>(std::min(round_down_even(ch), height - y), 2)};
}

Frame frame_cover(const Frame& frame, std::size_t w, std::size_t h) {
  const std::size_t W = round_down_even(w);
  const std::size_t H = round_down_even(h);
  if (!drawable(frame) || W == 0 || H == 0) return black_frame(W, H);
  const FrameRect c = cover_window(frame.width, frame.height, W, H);
  if (c == FrameRect{0, 0, frame.width, frame.height}) return frame_scale(frame, W, H);
  return frame_scale(frame_crop(frame, c.x, c.y, c.w, c.h), W, H);
}

}  // namespace merovane
