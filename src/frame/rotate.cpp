#include "frame/rotate.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "frame/plane_jobs.h"
#include "frame/plane_turn.h"
#include "frame/row_kernels.h"

namespace merovane {

namespace {

using Bytes = const std::uint8_t*;

constexpr std::size_t kChunkRows = 32;
constexpr std::size_t kTileColumns = 32;
constexpr std::size_t kBlock = 16;

// Output pixel (x, y) of a quarter turn reads source column a(y) of row b(x);
// each of a and b runs forward or backward depending on the turn and flags.
// The output may be a window of the turned plane: its pixel (x, y) is the
// turned plane's (ox + x, oy + y). A chunk is written to `rows`, its first
// row at rows[0] and the rows `stride` apart.
struct QuarterTurn {
  Bytes src;
  std::size_t sw;
  std::size_t sh;
  std::size_t W;  // window width (sh for the whole plane)
  std::size_t H;  // window height (sw for the whole plane)
  bool a_rev;
  bool b_rev;
  std::size_t ox;
  std::size_t oy;

  struct Out {
    std::uint8_t* rows;  // window row `first`
    std::size_t stride;
    std::size_t first;
    std::uint8_t* row(std::size_t y) const { return rows + (y - first) * stride; }
  };

  std::size_t a(std::size_t y) const { return a_rev ? sw - 1 - (oy + y) : oy + y; }
  std::size_t b(std::size_t x) const { return b_rev ? sh - 1 - (ox + x) : ox + x; }

  void scalar_block(Out o, std::size_t x0, std::size_t y0, std::size_t x1,
                    std::size_t y1) const {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::size_t sx = a(y);
      std::uint8_t* out = o.row(y);
      for (std::size_t x = x0; x < x1; ++x) out[x] = src[b(x) * sw + sx];
    }
  }

  void block(Out o, std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1) const {
    if (x1 - x0 < kBlock || y1 - y0 < kBlock) return scalar_block(o, x0, y0, x1, y1);
    const std::size_t first_col = std::min(a(y0), a(y0 + kBlock - 1));
    const auto ssw = static_cast<std::ptrdiff_t>(sw);
    const auto sW = static_cast<std::ptrdiff_t>(o.stride);
    transpose_16x16(src + b(x0) * sw + first_col, b_rev ? -ssw : ssw,
                    o.row(a_rev ? y0 + kBlock - 1 : y0) + x0, a_rev ? -sW : sW);
  }

  // 16 output columns from x0 by all 32 rows from y0: one wide transpose.
  bool tall_block(Out o, std::size_t x0, std::size_t y0) const {
    const std::size_t first_col = std::min(a(y0), a(y0 + 2 * kBlock - 1));
    const auto ssw = static_cast<std::ptrdiff_t>(sw);
    const auto sW = static_cast<std::ptrdiff_t>(o.stride);
    return transpose_16x32(src + b(x0) * sw + first_col, b_rev ? -ssw : ssw,
                           o.row(a_rev ? y0 + 2 * kBlock - 1 : y0) + x0, a_rev ? -sW : sW);
  }

  // Output rows [32 * chunk, +32), walked in tiles of 32 columns so the
  // source strip being read stays in a few cache lines per row.
  void chunk(std::size_t index, std::uint8_t* rows, std::size_t stride) const {
    const std::size_t y0 = index * kChunkRows;
    const std::size_t y1 = std::min(y0 + kChunkRows, H);
    const Out o{rows, stride, y0};
    for (std::size_t c0 = 0; c0 < W; c0 += kTileColumns) {
      const std::size_t c1 = std::min(c0 + kTileColumns, W);
      if (y1 - y0 == kChunkRows && c1 - c0 == kTileColumns && tall_block(o, c0, y0)) {
        tall_block(o, c0 + kBlock, y0);
        continue;
      }
      for (std::size_t by = y0; by < y1; by += kBlock)
        for (std::size_t bx = c0; bx < c1; bx += kBlock)
          block(o, bx, by, std::min(bx + kBlock, c1), std::min(by + kBlock, y1));
    }
  }
};

// Output row y is source row d(y), read backward when the columns reverse;
// of a window (ow x oh at ox, oy of the turned plane) only its columns.
struct HalfTurn {
  Bytes src;
  std::size_t w;
  std::size_t h;
  bool rows_rev;
  bool cols_rev;
  std::size_t ox;
  std::size_t oy;
  std::size_t ow;

  Bytes source_row(std::size_t y) const { return src + (rows_rev ? h - 1 - (oy + y) : oy + y) * w; }

  void row(std::size_t y, std::uint8_t* out) const {
    Bytes in = source_row(y);
    if (cols_rev) {
      reverse_row(in + (w - ox - ow), out, ow);
    } else {
      std::memcpy(out, in + ox, ow);
    }
  }
};

// One plane's turn as items of the parallel loop: only the window `win` of
// the turned plane is made, rows back to back (win.w bytes each) in `dst`.
class PlaneTurnJob {
 public:
  PlaneTurnJob(std::span<const std::uint8_t> src, std::size_t sw, std::size_t sh,
               std::span<std::uint8_t> dst, std::uint32_t rotation, bool mirror, bool flip,
               FrameRect win)
      : turn_(src, sw, sh, rotation, mirror, flip, win), dst_(dst.data()), row_bytes_(win.w) {
    if (turn_.items() != 0 && win.w > dst.size() / win.h) turn_ = PlaneTurn();
  }

  std::size_t items() const { return turn_.items(); }
  std::size_t item_bytes() const { return turn_.item_rows() * row_bytes_; }
  std::size_t share() const { return turn_.share(); }
  void run(std::size_t i) const {
    turn_.make(i, dst_ + i * turn_.item_rows() * row_bytes_, row_bytes_);
  }

 private:
  PlaneTurn turn_;
  std::uint8_t* dst_;
  std::size_t row_bytes_;
};

}  // namespace

PlaneTurn::PlaneTurn(std::span<const std::uint8_t> src, std::size_t sw, std::size_t sh,
                     std::uint32_t rotation, bool mirror, bool flip, FrameRect win) {
  if (sw == 0 || sh == 0 || sw > src.size() / sh) return;
  const std::uint32_t r = rotation % 360;
  const bool quarter = is_quarter_turn(r);
  const std::size_t tw = quarter ? sh : sw;
  const std::size_t th = quarter ? sw : sh;
  if (win.w == 0 || win.h == 0 || win.w > tw || win.x > tw - win.w || win.h > th ||
      win.y > th - win.h)
    return;
  src_ = src.data();
  sw_ = sw;
  sh_ = sh;
  win_ = win;
  quarter_ = quarter;
  if (quarter_) {
    a_rev_ = (r == 270) != flip;
    b_rev_ = (r == 90) != mirror;
    items_ = (win.h + kChunkRows - 1) / kChunkRows;
    rows_ = kChunkRows;
  } else {
    a_rev_ = (r == 180) != flip;   // rows
    b_rev_ = (r == 180) != mirror;  // columns
    items_ = win.h;
    rows_ = 1;
  }
}

std::size_t PlaneTurn::share() const { return quarter_ ? 64 * 1024 : 4 * 1024 * 1024; }

const std::uint8_t* PlaneTurn::direct_row(std::size_t y) const {
  if (quarter_ || b_rev_) return nullptr;
  return HalfTurn{src_, sw_, sh_, a_rev_, b_rev_, win_.x, win_.y, win_.w}.source_row(y) + win_.x;
}

void PlaneTurn::make(std::size_t item, std::uint8_t* out, std::size_t stride) const {
  if (quarter_) {
    QuarterTurn{src_, sw_, sh_, win_.w, win_.h, a_rev_, b_rev_, win_.x, win_.y}.chunk(item, out,
                                                                                        stride);
  } else {
    HalfTurn{src_, sw_, sh_, a_rev_, b_rev_, win_.x, win_.y, win_.w}.row(item, out);
  }
}

bool is_quarter_turn(std::uint32_t rotation) {
  const std::uint32_t r = rotation % 360;
  return r == 90 || r == 270;
}

void transform_plane(std::span<const std::uint8_t> src, std::size_t src_width,
                     std::size_t src_height, std::span<std::uint8_t> dst, std::uint32_t rotation,
                     bool mirror, bool flip) {
  const bool quarter = is_quarter_turn(rotation);
  const FrameRect whole{0, 0, quarter ? src_height : src_width, quarter ? src_width : src_height};
  run_plane_jobs(
      std::array{PlaneTurnJob(src, src_width, src_height, dst, rotation, mirror, flip, whole)});
}

void frame_transform_window_into(const Frame& frame, std::uint32_t rotation, bool mirror,
                                 bool flip, FrameRect win, Frame& out) {
  const bool quarter = is_quarter_turn(rotation);
  const std::size_t tw = quarter ? frame.height : frame.width;
  const std::size_t th = quarter ? frame.width : frame.height;
  const bool inside = win.x % 2 == 0 && win.y % 2 == 0 && win.w % 2 == 0 && win.h % 2 == 0 &&
                      win.w <= tw && win.x <= tw - win.w && win.h <= th && win.y <= th - win.h;
  if (!frame_valid(frame) || !inside) {
    out = black_frame(win.w, win.h);
    return;
  }
  reshape_for_overwrite(out, win.w, win.h);
  const std::size_t cw = frame.chroma_width();
  const std::size_t ch = frame.chroma_height();
  const FrameRect cwin{win.x / 2, win.y / 2, win.w / 2, win.h / 2};
  run_plane_jobs(std::array{
      PlaneTurnJob(frame.y(), frame.width, frame.height, out.y(), rotation, mirror, flip, win),
      PlaneTurnJob(frame.u(), cw, ch, out.u(), rotation, mirror, flip, cwin),
      PlaneTurnJob(frame.v(), cw, ch, out.v(), rotation, mirror, flip, cwin)});
}

Frame frame_transform(const Frame& frame, std::uint32_t rotation, bool mirror, bool flip) {
  const bool quarter = is_quarter_turn(rotation);
  const std::size_t ow = quarter ? frame.height : frame.width;
  const std::size_t oh = quarter ? frame.width : frame.height;
  if (!frame_valid(frame)) return black_frame(ow, oh);
  Frame out;
  frame_transform_window_into(frame, rotation, mirror, flip, FrameRect{0, 0, ow, oh}, out);
  return out;
}

Frame frame_rotate(Frame frame, std::uint32_t rotation, bool mirror, bool flip) {
  if (rotation % 360 == 0 && !mirror && !flip) return frame;
  return frame_transform(frame, rotation, mirror, flip);
}

}  // namespace merovane
