#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "base/mutex.h"
#include "frame/frame.h"

namespace merovane {

// The hand-off of decoded frames from "video" to "video-out": it holds only
// the newest frame, so a slow output never queues frames or slows the
// decoder. Shared by the two threads; the mutex is held only to put a frame in
// or take it out.
//
// It also keeps the buffers of frames that are done with (handed back by the
// output, or replaced unread) for the decoder to fill again. A 4K frame is
// 12 MB, far above the allocator's threshold for giving memory back, so a
// new frame per picture faulted in every page of it again; once streaming
// settles, three buffers go round (one being filled, one in the slot, one
// being output) and nothing is allocated. A frame is only ever reused after
// its holder let go of it, so the output's frame is never written meanwhile.
class FrameSlot {
 public:
  // Puts `frame` in. True when it replaced a frame not yet taken (that frame
  // is discarded, its buffer kept for reuse). Wakes a waiting taker.
  bool put(Frame frame);

  // Takes the frame out. When the slot is empty, waits once until `deadline`:
  // a new frame, interrupt() or the deadline ends the wait, and the result is
  // then whatever the slot holds.
  std::optional<Frame> take(MonoTime deadline);

  // Ends the current wait of take() and every later one at once. Waking only
  // a taker already waiting could miss one that is about to wait, which would
  // then sleep through its whole deadline before it sees the end.
  void interrupt();

  // A frame of width x height (rounded down to even) for the decoder to
  // overwrite: a kept buffer when one is large enough, else a new one. Its
  // bytes are whatever they were; the caller writes every one.
  Frame frame_for_overwrite(std::size_t width, std::size_t height);

  // Takes back a frame its holder is done with, to be filled again.
  void give_back(Frame frame);

  // Lets go of the kept buffers: a stream ended, and the next may be smaller.
  void drop_kept();

  // How many frames frame_for_overwrite had to allocate so far.
  std::uint64_t allocations() const { return allocations_.load(std::memory_order_relaxed); }

 private:
  // Keeps `frame`'s buffer if there is room; otherwise hands it back to be
  // freed once the lock is released.
  Frame keep(Frame frame) REQUIRES(mutex_);

  static constexpr std::size_t kKept = 2;

  Mutex mutex_;
  CondVar cv_;
  std::optional<Frame> frame_ GUARDED_BY(mutex_);
  bool interrupted_ GUARDED_BY(mutex_) = false;
  std::array<Frame, kKept> kept_ GUARDED_BY(mutex_);
  std::size_t kept_count_ GUARDED_BY(mutex_) = 0;
  std::atomic<std::uint64_t> allocations_{0};
};

}  // namespace merovane
