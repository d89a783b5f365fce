#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/frame.h"

namespace merovane {

// The output thread's work on each frame, turn then fit, done in frames kept
// from one frame to the next. A new frame per stage cost more than the
// arithmetic: each is megabytes, above the allocator's trim threshold, so
// every free handed the pages back to the kernel and the next frame faulted
// them in again. Here, once the sizes settle, nothing is allocated.
// Not thread-safe: one per output thread.
class OutputStages {
 public:
  // `frame` turned (rotation, mirror, flip as frame_rotate takes them) and
  // made w x h: unchanged when the turned frame has that size, else the
  // blurred fill when `whole` is set, else covered. Byte for byte what
  // frame_cover(frame_rotate(frame, ...), w, h) (frame_fit_blurred when
  // `whole`) gives, but a cover turns only the window it keeps. The result
  // is `frame` itself when nothing changes it, otherwise one of this
  // object's frames, valid until the next call.
  const Frame& turn_and_fit(const Frame& frame, std::uint32_t rotation, bool mirror, bool flip,
                            std::size_t w, std::size_t h, bool whole);

 private:
  Frame turned_;
  Frame fitted_;
};

}  // namespace merovane
