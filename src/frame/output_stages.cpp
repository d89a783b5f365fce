#include "frame/output_stages.h"

#include "frame/blurred_fill.h"
#include "frame/fit.h"
#include "frame/rotate.h"
#include "frame/turn_scale.h"

namespace merovane {

const Frame& OutputStages::turn_and_fit(const Frame& frame, std::uint32_t rotation, bool mirror,
                                        bool flip, std::size_t w, std::size_t h, bool whole) {
  const std::size_t W = round_down_even(w);
  const std::size_t H = round_down_even(h);
  if (!frame_valid(frame) || frame.luma_size() == 0 || W == 0 || H == 0) {
    // Nothing a decoder delivers: the plain operations decide what it becomes.
    Frame turned = frame_rotate(frame, rotation, mirror, flip);
    if (turned.width == w && turned.height == h) {
      fitted_ = std::move(turned);
    } else {
      fitted_ = whole ? frame_fit_blurred(turned, w, h) : frame_cover(turned, w, h);
    }
    return fitted_;
  }
  const bool turns = rotation % 360 != 0 || mirror || flip;
  const bool quarter = is_quarter_turn(rotation);
  const std::size_t tw = quarter ? frame.height : frame.width;
  const std::size_t th = quarter ? frame.width : frame.height;
  const FrameRect all{0, 0, tw, th};
  const bool fits = tw == w && th == h;
  // What is turned: the whole picture, or only the part a cover keeps.
  const FrameRect keep = fits || whole ? all : cover_window(tw, th, W, H);
  if (!whole && !fits && (keep.w != W || keep.h != H)) {
    // Turned and stretched in one pass, without the turned window in between.
    frame_turn_scale_into(frame, rotation, mirror, flip, keep, W, H, fitted_);
    return fitted_;
  }
  const Frame* src = &frame;
  if (turns || keep != all) {
    frame_transform_window_into(frame, rotation, mirror, flip, keep, turned_);
    src = &turned_;
  }
  // A cover is done by now: its window had the output's size.
  if (fits || (src->width == W && src->height == H)) return *src;
  frame_fit_blurred_into(*src, w, h, fitted_);
  return fitted_;
}

}  // namespace merovane
