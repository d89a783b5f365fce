#include "frame/turn_scale.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "frame/plane_jobs.h"
#include "frame/plane_turn.h"
#include "frame/rotate.h"
#include "frame/row_kernels.h"
#include "frame/row_stretch.h"

namespace merovane {

namespace {

// One plane: an item is one chunk of window rows, turned into a buffer of the
// thread's own and stretched into every output row that takes one of them.
// Output row k takes window row k * wh / H, so window rows [y0, y1) fill the
// output rows from ceil(y0 * H / wh) up to ceil(y1 * H / wh).
class PlaneTurnScale {
 public:
  PlaneTurnScale(std::span<const std::uint8_t> src, std::size_t sw, std::size_t sh,
                 std::uint32_t rotation, bool mirror, bool flip, FrameRect win,
                 std::span<std::uint8_t> dst, std::size_t W, std::size_t H, bool stream)
      : turn_(src, sw, sh, rotation, mirror, flip, win), dst_(dst.data()), ww_(win.w),
        wh_(win.h), W_(W), H_(H), stream_(stream) {
    if (W_ == 0 || H_ == 0 || W_ > dst.size() / H_) turn_ = PlaneTurn();
    if (turn_.items() == 0) return;
    stretch_ = RowStretch(ww_, W_);
    // Two chunks of a quarter turn read the two halves of the same source
    // cache lines; made one right after the other, each line is read once.
    chunks_ = turn_.item_rows() > 1 ? 2 : 1;
  }

  std::size_t items() const { return (turn_.items() + chunks_ - 1) / chunks_; }
  std::size_t item_bytes() const { return std::max<std::size_t>(rows() * H_ / wh_, 1) * W_; }
  // Bound by memory: helpers finish a frame sooner but each stalls as long
  // on the same bytes, so together they spend more processor time than the
  // output thread alone (twice as much at 2160p), and alone it takes about
  // 1 ms of a 16 ms frame period. Only a picture beyond any output size
  // (3840 x 2160) would wake one.
  std::size_t share() const { return 16 * 1024 * 1024; }

  void run(std::size_t i) const {
    const std::size_t y0 = i * rows();
    const std::size_t y1 = std::min(y0 + rows(), wh_);
    const std::size_t first = first_output_row(y0);
    const std::size_t end = first_output_row(y1);
    if (first >= end) return;  // shrunk in height: no output row takes these
    const std::uint8_t* turned = turn_.direct_row(y0);
    if (turned == nullptr) {
      thread_local FrameBytes buffer;
      if (buffer.size() < rows() * ww_) buffer.resize(rows() * ww_);
      const std::size_t last = std::min((i + 1) * chunks_, turn_.items());
      for (std::size_t c = i * chunks_; c < last; ++c)
        turn_.make(c, buffer.data() + (c - i * chunks_) * turn_.item_rows() * ww_, ww_);
      turned = buffer.data();
    }
    if (!stream_) {
      std::size_t made = wh_;  // the window row last stretched, none yet
      for (std::size_t k = first; k < end; ++k) {
        const std::size_t y = k * wh_ / H_;
        std::uint8_t* d = dst_ + k * W_;
        if (y == made) {
          std::memcpy(d, d - W_, W_);
        } else {
          stretch_.make(turned + (y - y0) * ww_, d);
          made = y;
        }
      }
      return;
    }
    // Each stretched row is made once in a buffer that stays in the cache
    // and streamed to every output row that repeats it: a plain store would
    // read each line of the output in before overwriting it.
    thread_local FrameBytes row;
    if (row.size() < W_) row.resize(W_);
    std::size_t made = wh_;
    for (std::size_t k = first; k < end; ++k) {
      const std::size_t y = k * wh_ / H_;
      if (y != made) {
        stretch_.make(turned + (y - y0) * ww_, row.data());
        made = y;
      }
      stream_row(row.data(), dst_ + k * W_, W_);
    }
    stream_fence();
  }

 private:
  std::size_t rows() const { return chunks_ * turn_.item_rows(); }
  std::size_t first_output_row(std::size_t y) const {
    return std::min((y * H_ + wh_ - 1) / wh_, H_);
  }

  PlaneTurn turn_;
  RowStretch stretch_;
  std::uint8_t* dst_;
  std::size_t ww_, wh_, W_, H_;
  bool stream_;
  std::size_t chunks_ = 1;
};

}  // namespace

void frame_turn_scale_into(const Frame& frame, std::uint32_t rotation, bool mirror, bool flip,
                           FrameRect win, std::size_t w, std::size_t h, Frame& out) {
  const bool quarter = is_quarter_turn(rotation);
  const std::size_t tw = quarter ? frame.height : frame.width;
  const std::size_t th = quarter ? frame.width : frame.height;
  const bool inside = win.x % 2 == 0 && win.y % 2 == 0 && win.w % 2 == 0 && win.h % 2 == 0 &&
                      win.w != 0 && win.h != 0 && win.w <= tw && win.x <= tw - win.w &&
                      win.h <= th && win.y <= th - win.h;
  if (!frame_valid(frame) || !inside) {
    out = black_frame(w, h);
    return;
  }
  reshape_for_overwrite(out, w, h);
  const std::size_t cw = frame.chroma_width();
  const std::size_t ch = frame.chroma_height();
  const FrameRect cwin{win.x / 2, win.y / 2, win.w / 2, win.h / 2};
  const bool stream = out.data.size() >= kStreamFrameBytes;
  run_plane_jobs(std::array{
      PlaneTurnScale(frame.y(), frame.width, frame.height, rotation, mirror, flip, win, out.y(),
                     out.width, out.height, stream),
      PlaneTurnScale(frame.u(), cw, ch, rotation, mirror, flip, cwin, out.u(), out.chroma_width(),
                     out.chroma_height(), stream),
      PlaneTurnScale(frame.v(), cw, ch, rotation, mirror, flip, cwin, out.v(), out.chroma_width(),
                     out.chroma_height(), stream)});
}

}  // namespace merovane
