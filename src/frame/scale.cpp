#include "frame/scale.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "frame/plane_jobs.h"
#include "frame/row_kernels.h"
#include "frame/row_stretch.h"

namespace merovane {

namespace {

// Entry i is floor(i * n / d), capped at n - 1: n = 6, d = 4 gives 0, 1, 3, 4. The cap only acts
// from i = d on. Both n and d must be nonzero.
template <typename Index>
void fill_index_map(std::size_t n, std::size_t d, std::size_t start, std::size_t end, Index* out) {
  for (std::size_t i = start; i < end; ++i) *out++ = static_cast<Index>(std::min(i * n / d, n - 1));
}

// Dividing instead of multiplying keeps a huge width and height from overflowing into a small
// product.
bool fits(std::size_t size, std::size_t width, std::size_t height) {
  return height == 0 || width <= size / height;
}

// One plane scaled into its rectangle, one destination row per item.
class PlaneScale {
 public:
  PlaneScale(std::span<const std::uint8_t> src, std::size_t src_width, std::size_t src_height,
             std::span<std::uint8_t> dst, std::size_t stride, std::size_t x, std::size_t y,
             std::size_t rw, std::size_t rh)
      : src_(src.data()),
        sw_(src_width),
        sh_(src_height),
        dst_(dst.data()),
        stride_(stride),
        x_(x),
        y_(y),
        rw_(rw),
        rh_(rh) {
    if (!placeable(src.size(), dst.size())) {
      rh_ = 0;
      return;
    }
    stretch_ = RowStretch(sw_, rw_);
  }

  // Enlarged in height (a phone held upright, say), neighbouring rows repeat
  // a source row: an item is then one source row, made once and copied into
  // each row that repeats it.
  bool by_source_row() const { return rh_ > sh_; }
  std::size_t items() const { return by_source_row() ? sh_ : rh_; }
  std::size_t item_bytes() const { return by_source_row() ? (rh_ + sh_ - 1) / sh_ * rw_ : rw_; }
  std::size_t share() const { return 64 * 1024; }

  void run(std::size_t i) const {
    if (!by_source_row()) {
      // Shrunk in height, rows are skipped, and the next one read is not
      // where the processor's prefetcher looks: it is fetched while this
      // one is made. (A preview reads one row in six of a frame that has
      // left the caches.)
      if (sh_ > rh_ && i + 1 < rh_) prefetch_row(src_ + std::min((i + 1) * sh_ / rh_, sh_ - 1) * sw_);
      make_row(src_ + std::min(i * sh_ / rh_, sh_ - 1) * sw_, i);
      return;
    }
    // Destination row k takes source row k * sh / rh, so source row i fills
    // the rows from ceil(i * rh / sh) up to the next one's first.
    const std::size_t first = (i * rh_ + sh_ - 1) / sh_;
    const std::size_t end = std::min(((i + 1) * rh_ + sh_ - 1) / sh_, rh_);
    make_row(src_ + i * sw_, first);
    const std::uint8_t* made = dst_ + (y_ + first) * stride_ + x_;
    for (std::size_t k = first + 1; k < end; ++k) std::memcpy(dst_ + (y_ + k) * stride_ + x_, made, rw_);
  }

 private:
  void make_row(const std::uint8_t* s, std::size_t k) const {
    stretch_.make(s, dst_ + (y_ + k) * stride_ + x_);
  }

  void prefetch_row(const std::uint8_t* s) const {
    for (std::size_t at = 0; at < sw_; at += 64) __builtin_prefetch(s + at);
  }

  bool placeable(std::size_t src_size, std::size_t dst_size) const {
    if (rw_ == 0 || rh_ == 0 || sw_ == 0 || sh_ == 0 || !fits(src_size, sw_, sh_)) return false;
    if (rw_ > stride_ || x_ > stride_ - rw_) return false;
    // The last row written ends at (y + rh - 1) * stride + x + rw.
    const std::size_t row_end = x_ + rw_;
    // The first test rejects a wrapped y + rh, the second keeps the subtraction from wrapping.
    // With stride 8, row_end 6 and 32 bytes, the last row may be at most (32 - 6) / 8 = 3.
    return y_ + rh_ >= y_ && dst_size >= row_end && y_ + rh_ - 1 <= (dst_size - row_end) / stride_;
  }

  const std::uint8_t* src_;
  std::size_t sw_, sh_;
  std::uint8_t* dst_;
  std::size_t stride_, x_, y_, rw_, rh_;
  RowStretch stretch_;
};

}  // namespace

RowStretch::RowStretch(std::size_t sw, std::size_t rw) : sw_(sw), rw_(rw) {
  if (sw_ != rw_ && sw_ != 2 * rw_ && rw_ != 0 && sw_ != 0) {
    map_.resize(rw_);
    fill_index_map(sw_, rw_, 0, rw_, map_.data());
    plan_ = gather_plan(map_.data(), rw_, sw_);
  }
}

void RowStretch::make(const std::uint8_t* s, std::uint8_t* d) const {
  if (sw_ == rw_) {
    std::memcpy(d, s, rw_);
  } else if (sw_ == 2 * rw_) {
    halve_row(s, d, rw_);
  } else {
    gather_row(s, map_.data(), plan_, d, rw_);
  }
}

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
  run_plane_jobs(std::array{PlaneScale(src, src_width, src_height, dst, stride, x, y, rw, rh)});
}

void scale_frame_into(const Frame& src, Frame& dst, const Placement& p) {
  // Returning here leaves dst as it was; otherwise only the placed rectangles are written.
  if (!frame_valid(src) || !frame_valid(dst)) return;
  const std::size_t cw = src.chroma_width();
  const std::size_t ch = src.chroma_height();
  const std::size_t stride = dst.chroma_width();
  run_plane_jobs(
      std::array{PlaneScale(src.y(), src.width, src.height, dst.y(), dst.width, p.x, p.y, p.w, p.h),
                 PlaneScale(src.u(), cw, ch, dst.u(), stride, p.cx, p.cy, p.cw, p.ch),
                 PlaneScale(src.v(), cw, ch, dst.v(), stride, p.cx, p.cy, p.cw, p.ch)});
}

void frame_scale_into(const Frame& frame, std::size_t w, std::size_t h, Frame& out) {
  const std::size_t W = round_down_even(w);
  const std::size_t H = round_down_even(h);
  // A frame without pixels offers nothing to sample, and PlaneScale would leave out unwritten.
  if (!frame_valid(frame) || (frame.luma_size() == 0 && W * H != 0)) {
    out = black_frame(W, H);
    return;
  }
  reshape_for_overwrite(out, W, H);
  if (W == frame.width && H == frame.height) {
    std::copy(frame.data.begin(), frame.data.end(), out.data.begin());
    return;
  }
  scale_frame_into(frame, out, Placement{0, 0, W, H, 0, 0, W / 2, H / 2});
}

Frame frame_scale(const Frame& frame, std::size_t w, std::size_t h) {
  if (round_down_even(w) == frame.width && round_down_even(h) == frame.height &&
      frame_valid(frame))
    return frame;
  Frame out;
  frame_scale_into(frame, w, h, out);
  return out;
}

}  // namespace merovane
