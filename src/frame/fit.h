#pragma once

#include <cstddef>

#include "frame/frame.h"

namespace merovane {

// Draws `src` over `dst`, scaled by nearest neighbour to the largest size that
// fits (aspect kept, at least 2 x 2, even) and centred; the rest of `dst` is
// left as it is. Draws nothing when either frame is invalid or empty.
void frame_draw_fitted(const Frame& src, Frame& dst);

// The picture fitted inside w x h (rounded down to even) with black bars
// around; exactly w x h gives an exact copy. A target that rounds to 0 gives an
// empty frame, an invalid or empty source a black one.
Frame frame_fit_bars(const Frame& frame, std::size_t w, std::size_t h);

// The centre part of a width x height picture that frame_cover keeps for a
// w x h target (both rounded down to even, neither 0), with origin and size
// rounded as frame_crop rounds them: the whole picture when the shapes match.
// The picture must not be empty.
FrameRect cover_window(std::size_t width, std::size_t height, std::size_t w, std::size_t h);

// The picture centre-cropped to the shape of w x h (rounded down to even) and
// scaled to it, so it fills the target with no bars. Same bad-input rules as
// frame_fit_bars.
Frame frame_cover(const Frame& frame, std::size_t w, std::size_t h);

}  // namespace merovane
