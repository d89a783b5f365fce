#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/frame.h"

namespace merovane {

// The bytes of frame_scale(frame_crop(frame_transform(frame, rotation, mirror,
// flip), win), w, h) written into `out` in one pass over the window: a few
// turned rows at a time go to a small buffer, and each is stretched straight
// into the output rows that take it, so the turned window is never written
// out and read back whole. `win` as frame_transform_window_into takes it; a
// window that does not lie inside the turned frame with even origin and size,
// or an invalid frame, makes `out` black of w x h rounded down to even. `out`
// keeps its buffer when that is large enough and must not be `frame`.
void frame_turn_scale_into(const Frame& frame, std::uint32_t rotation, bool mirror, bool flip,
                           FrameRect win, std::size_t w, std::size_t h, Frame& out);

}  // namespace merovane
