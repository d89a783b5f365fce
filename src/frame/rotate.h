#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/frame.h"

namespace merovane {

// Turns the src_width x src_height plane `src` into `dst`: rotation (degrees,
// taken mod 360) 90 turns a quarter clockwise, 270 counter-clockwise, 180 a
// half turn; other values turn nothing. Then mirror swaps left and right and
// flip top and bottom of the turned picture. `dst` is src_height x src_width
// for 90 and 270, src_width x src_height otherwise, rows back to back.
// Writes nothing when a plane is shorter than its size says. Parallel.
void transform_plane(std::span<const std::uint8_t> src, std::size_t src_width,
                     std::size_t src_height, std::span<std::uint8_t> dst, std::uint32_t rotation,
                     bool mirror, bool flip);

// The frame turned, mirrored and flipped as transform_plane does it, as a new
// frame (width and height exchanged for 90 and 270). An invalid frame gives a
// black frame of the turned size.
Frame frame_transform(const Frame& frame, std::uint32_t rotation, bool mirror, bool flip);

// Whether `rotation` (degrees, mod 360) is a quarter turn, which exchanges
// width and height.
bool is_quarter_turn(std::uint32_t rotation);

// The bytes of frame_crop(frame_transform(frame, ...), win) written into
// `out`, turning only what the window keeps; `out` is reshaped to
// win.w x win.h and keeps its buffer when that is large enough. The window
// must lie inside the turned frame with even origin and size; one that does
// not, or an invalid frame, makes `out` black of the window's size.
void frame_transform_window_into(const Frame& frame, std::uint32_t rotation, bool mirror,
                                 bool flip, FrameRect win, Frame& out);

// As frame_transform, but with nothing to do (a multiple of 360, no mirror, no
// flip) it hands back the very frame it was given, without a copy.
Frame frame_rotate(Frame frame, std::uint32_t rotation, bool mirror, bool flip);

}  // namespace merovane
