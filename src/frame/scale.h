#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "frame/frame.h"

namespace merovane {

// Source index of every destination position start..end-1 when a line of
// n samples is stretched to d: entry i = min(i * n / d, n - 1), rounded down,
// so 1280 -> 640 takes 0, 2, 4 ... and 640 -> 1280 takes 0, 0, 1, 1 ...
// Empty when n or d is 0.
std::vector<std::uint64_t> nearest_index_map(std::size_t n, std::size_t d, std::size_t start,
                                             std::size_t end);

// Scales the src_width x src_height plane `src` (row stride = width) by
// nearest neighbour into the rw x rh rectangle at (x, y) of `dst`, whose rows
// are `stride` bytes; destination row j takes source row
// min((j - y) * src_height / rh, src_height - 1). Bytes outside the rectangle
// are left as they are. Writes nothing when the rectangle is empty, when the
// source is empty or shorter than its size says, or when the rectangle does
// not fit inside the stride or the destination. Rows run on the parallel loop.
void scale_plane_into(std::span<const std::uint8_t> src, std::size_t src_width,
                      std::size_t src_height, std::span<std::uint8_t> dst, std::size_t stride,
                      std::size_t x, std::size_t y, std::size_t rw, std::size_t rh);

// Where a picture goes inside a frame: its luma rectangle and its chroma
// rectangle (normally half of each, but callers round them their own way).
struct Placement {
  std::size_t x, y, w, h;
  std::size_t cx, cy, cw, ch;
};

// scale_plane_into for the three planes of `src` into `dst` at `p`, run as one
// parallel loop. Does nothing when either frame is invalid.
void scale_frame_into(const Frame& src, Frame& dst, const Placement& p);

// Nearest-neighbour scale to w x h rounded down to even; the same size gives
// an exact copy. An invalid or empty source gives a black frame.
Frame frame_scale(const Frame& frame, std::size_t w, std::size_t h);
// The bytes of frame_scale(frame, w, h) written into `out`, which keeps its
// buffer when that is large enough. `out` must not be `frame`.
void frame_scale_into(const Frame& frame, std::size_t w, std::size_t h, Frame& out);

}  // namespace merovane
