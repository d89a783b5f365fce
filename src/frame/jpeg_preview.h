#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "frame/frame.h"

namespace merovane {

// Converts picture row y of `frame` to packed R, G, B (3 * width bytes in
// `rgb_row`) with the BT.601 limited-range integer formulas; luma below 16 is
// taken as black. Does nothing when y or the row size does not match the frame.
void i420_row_to_rgb(const Frame& frame, std::size_t y, std::span<std::uint8_t> rgb_row);

// The live-preview image of a frame: reduced (with bars) to at most max_width
// wide, converted to RGB and encoded as a baseline JPEG, 4:4:4, standard
// tables, at `quality` (clamped to 1..100). Returns the whole file (SOI to
// EOI), or nothing when the frame is invalid or empty or the encoder fails;
// the caller then skips this preview. Thread-safe.
std::optional<std::vector<std::uint8_t>> frame_to_jpeg_preview(const Frame& frame,
                                                               std::size_t max_width,
                                                               std::uint8_t quality);

}  // namespace merovane
