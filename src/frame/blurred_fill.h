#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/frame.h"

namespace merovane {

// Blurs the pw x ph plane in place with `passes` rounds of a 3-tap box
// filter, horizontal then vertical, each tap count shrinking at the edges and
// every division rounding down. Does nothing when the plane is empty or
// shorter than pw * ph. Runs on the calling thread (planes are tiny).
void box_blur_plane(std::span<std::uint8_t> plane, std::size_t pw, std::size_t ph,
                    std::size_t passes);

// Enlarges (or shrinks) the sw x sh plane into the dw x dh plane `dst` by
// bilinear sampling with pixel centres at +0.5, so the destination edges
// repeat the source edges; 32-bit float arithmetic. Writes nothing when a
// plane is empty or short. Rows run on the parallel loop.
void resize_plane_bilinear(std::span<const std::uint8_t> src, std::size_t sw, std::size_t sh,
                           std::span<std::uint8_t> dst, std::size_t dw, std::size_t dh);

// Fits the picture into w x h (rounded down to even) over a blurred, darkened,
// enlarged copy of itself (for shared screens, where cropping would cut
// content away). A source of the target's shape gives frame_scale of it. A
// target that rounds to 0 gives an empty frame, an invalid or empty source a
// black one.
Frame frame_fit_blurred(const Frame& frame, std::size_t w, std::size_t h);
// The bytes of frame_fit_blurred(frame, w, h) written into `out`, which keeps
// its buffer when that is large enough. `out` must not be `frame`.
void frame_fit_blurred_into(const Frame& frame, std::size_t w, std::size_t h, Frame& out);

}  // namespace merovane
