#include "frame/rotate.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "frame/plane_jobs.h"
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
// turned plane's (ox + x, oy + y).
struct QuarterTurn {
  Bytes src;
  std::size_t sw;
  std::size_t sh;
  std::uint8_t* dst;
  std::size_t W;  // window width (sh for the whole plane)
  std::size_t H;  // window height (sw for the whole plane)
  bool a_rev;
  bool b_rev;
  std::size_t ox;
  std::size_t oy;

  std::size_t a(std::size_t y) const { return a_rev ? sw - 1 - (oy + y) : oy + y; }
  std::size_t b(std::size_t x) const { return b_rev ? sh - 1 - (ox + x) : ox + x; }

  void scalar_block(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1) const {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::size_t sx = a(y);
      std::uint8_t* out = dst + y * W;
      for (std::size_t x = x0; x < x1; ++x) out[x] = src[b(x) * sw + sx];
    }
  }

  void block(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1) const {
    if (x1 - x0 < kBlock || y1 - y0 < kBlock) return scalar_block(x0, y0, x1, y1);
    const std::size_t first_col = std::min(a(y0), a(y0 + kBlock - 1));
    const auto ssw = static_cast<std::ptrdiff_t>(sw);
    const auto sW = static_cast<std::ptrdiff_t>(W);
    transpose_16x16(src + b(x0) * sw + first_col, b_rev ? -ssw : ssw,
                    dst + (a_rev ? y0 + kBlock - 1 : y0) * W + x0, a_rev ? -sW : sW);
  }

  // 16 output columns from x0 by all 32 rows from y0: one wide transpose.
  bool tall_block(std::size_t x0, std::size_t y0) const {
    const std::size_t first_col = std::min(a(y0), a(y0 + 2 * kBlock - 1));
    const auto ssw = static_cast<std::ptrdiff_t>(sw);
    const auto sW = static_cast<std::ptrdiff_t>(W);
    return transpose_16x32(src + b(x0) * sw + first_col, b_rev ? -ssw : ssw,
                           dst + (a_rev ? y0 + 2 * kBlock - 1 : y0) * W + x0, a_rev ? -sW : sW);
  }

  // Output rows [32 * chunk, +32), walked in tiles of 32 columns so the
  // source strip being read stays in a few cache lines per row.
  void chunk(std::size_t index) const {
    const std::size_t y0 = index * kChunkRows;
    const std::size_t y1 = std::min(y0 + kChunkRows, H);
    for (std::size_t c0 = 0; c0 < W; c0 += kTileColumns) {
      const std::size_t c1 = std::min(c0 + kTileColumns, W);
      if (y1 - y0 == kChunkRows && c1 - c0 == kTileColumns && tall_block(c0, y0)) {
        tall_block(c0 + kBlock, y0);
        continue;
      }
      for (std::size_t by = y0; by < y1; by += kBlock)
        for (std::size_t bx = c0; bx < c1; bx += kBlock)
          block(bx, by, std::min(bx + kBlock, c1), std::min(by + kBlock, y1));
    }
  }
};

// Output row y is source row d(y), read backward when the columns reverse;
// of a window (ow x oh at ox, oy of the turned plane) only its columns.
struct HalfTurn {
  Bytes src;
  std::size_t w;
  std::size_t h;
  std::uint8_t* dst;
  bool rows_rev;
  bool cols_rev;
  std::size_t ox;
  std::size_t oy;
  std::size_t ow;

  void row(std::size_t y) const {
    Bytes in = src + (rows_rev ? h - 1 - (oy + y) : oy + y) * w;
    if (cols_rev) {
      reverse_row(in + (w - ox - ow), dst + y * ow, ow);
    } else {
      std::memcpy(dst + y * ow, in + ox, ow);
    }
  }
};

// One plane's turn as items of the parallel loop: 32-row chunks for quarter
// turns, single rows otherwise. Only the window `win` of the turned plane is
// made, rows back to back (win.w bytes each) in `dst`.
class PlaneTurn {
 public:
  PlaneTurn(std::span<const std::uint8_t> src, std::size_t sw, std::size_t sh,
            std::span<std::uint8_t> dst, std::uint32_t rotation, bool mirror, bool flip,
            FrameRect win) {
    if (sw == 0 || sh == 0 || sw > src.size() / sh) return;
    const std::uint32_t r = rotation % 360;
    quarter_ = is_quarter_turn(r);
    const std::size_t tw = quarter_ ? sh : sw;
    const std::size_t th = quarter_ ? sw : sh;
    if (win.w == 0 || win.h == 0 || win.w > tw || win.x > tw - win.w || win.h > th ||
        win.y > th - win.h || win.w > dst.size() / win.h)
      return;
    if (quarter_) {
      q_ = QuarterTurn{src.data(), sw,   sh,    dst.data(), win.w, win.h, (r == 270) != flip,
                       (r == 90) != mirror, win.x, win.y};
      items_ = (win.h + kChunkRows - 1) / kChunkRows;
      item_bytes_ = kChunkRows * win.w;
    } else {
      h_ = HalfTurn{src.data(), sw,    sh,    dst.data(), (r == 180) != flip, (r == 180) != mirror,
                    win.x,      win.y, win.w};
      items_ = win.h;
      item_bytes_ = win.w;
    }
  }

  std::size_t items() const { return items_; }
  std::size_t item_bytes() const { return item_bytes_; }
  // A straight or reversed row copy is bound by memory, and while a frame
  // fits in the caches more threads only fight over them: helpers pay off on
  // 2160p frames, not on 1080p ones. A transpose is bound by its shuffles.
  std::size_t share() const { return quarter_ ? 64 * 1024 : 4 * 1024 * 1024; }
  void run(std::size_t i) const {
    if (quarter_) {
      q_.chunk(i);
    } else {
      h_.row(i);
    }
  }

 private:
  bool quarter_ = false;
  QuarterTurn q_{};
  HalfTurn h_{};
  std::size_t items_ = 0;
  std::size_t item_bytes_ = 0;
};

}  // namespace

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
      std::array{PlaneTurn(src, src_width, src_height, dst, rotation, mirror, flip, whole)});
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
      PlaneTurn(frame.y(), frame.width, frame.height, out.y(), rotation, mirror, flip, win),
      PlaneTurn(frame.u(), cw, ch, out.u(), rotation, mirror, flip, cwin),
      PlaneTurn(frame.v(), cw, ch, out.v(), rotation, mirror, flip, cwin)});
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
