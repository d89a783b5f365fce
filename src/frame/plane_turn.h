#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/frame.h"

namespace merovane {

// The rows of a window of a plane turned as transform_plane turns it, made a
// few at a time: the per-chunk body that transform_plane and the fused
// turn-and-scale share. An item is a chunk of item_rows() window rows (the
// last may be shorter): 32 for quarter turns, walked in tiles so that the
// source strip stays in a few cache lines; one for the others.
class PlaneTurn {
 public:
  PlaneTurn() = default;
  // Nothing to make (items() 0) when the plane is shorter than its size says
  // or the window does not lie inside the turned plane.
  PlaneTurn(std::span<const std::uint8_t> src, std::size_t sw, std::size_t sh,
            std::uint32_t rotation, bool mirror, bool flip, FrameRect win);

  std::size_t items() const { return items_; }
  std::size_t item_rows() const { return rows_; }
  // A straight or reversed row copy is bound by memory, and while a frame
  // fits in the caches more threads only fight over them: helpers pay off on
  // 2160p frames, not on 1080p ones. A transpose is bound by its shuffles.
  std::size_t share() const;

  // Writes the window rows of `item` to `out`, row after row `stride` apart.
  void make(std::size_t item, std::uint8_t* out, std::size_t stride) const;
  // Where window row y already lies in the source as it is (no turn, no
  // mirror): no copy is needed to read it. Null otherwise.
  const std::uint8_t* direct_row(std::size_t y) const;

 private:
  const std::uint8_t* src_ = nullptr;
  std::size_t sw_ = 0, sh_ = 0;
  FrameRect win_{};
  bool quarter_ = false;
  bool a_rev_ = false, b_rev_ = false;
  std::size_t items_ = 0;
  std::size_t rows_ = 1;
};

}  // namespace merovane
