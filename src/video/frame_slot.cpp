#include "video/frame_slot.h"

#include <limits>
#include <utility>

#include "base/mutex.h"

namespace merovane {

Frame FrameSlot::keep(Frame frame) {
  if (frame.data.capacity() == 0 || kept_count_ == kKept) return frame;
  kept_[kept_count_++] = std::move(frame);
  return Frame{};
}

bool FrameSlot::put(Frame frame) {
  bool replaced = false;
  // Freed, when it must be, after the lock is released.
  Frame dropped;
  {
    MutexLock lock(mutex_);
    replaced = frame_.has_value();
    if (replaced) dropped = keep(std::move(*frame_));
    frame_ = std::move(frame);
  }
  cv_.notify_one();
  return replaced;
}

std::optional<Frame> FrameSlot::take(MonoTime deadline) {
  MutexLock lock(mutex_);
  if (!frame_ && !interrupted_) cv_.wait_until(lock, deadline);
  // Moving out leaves the optional engaged, so without the reset the next take would return a
  // moved-from frame and put would report a replacement.
  std::optional<Frame> out = std::move(frame_);
  frame_.reset();
  return out;
}

void FrameSlot::interrupt() {
  {
    MutexLock lock(mutex_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

Frame FrameSlot::frame_for_overwrite(std::size_t width, std::size_t height) {
  const std::size_t w = round_down_even(width);
  const std::size_t h = round_down_even(height);
  // frame_shell's rule: a size whose byte count would overflow makes 0 x 0.
  const std::size_t bytes =
      h != 0 && w > std::numeric_limits<std::size_t>::max() / 3 / h ? 0 : w * h / 2 * 3;
  Frame f;
  {
    MutexLock lock(mutex_);
    // The last kept buffer that is large enough. When none is (the stream's
    // pictures grew), the last one is grown: kept small buffers would
    // otherwise fill the places and turn every larger buffer away.
    for (std::size_t k = kept_count_; k-- > 0;) {
      if (kept_[k].data.capacity() < bytes) continue;
      f = std::move(kept_[k]);
      if (k != --kept_count_) kept_[k] = std::move(kept_[kept_count_]);
      break;
    }
    if (f.data.capacity() == 0 && kept_count_ > 0) f = std::move(kept_[--kept_count_]);
  }
  if (f.data.capacity() < bytes) allocations_.fetch_add(1, std::memory_order_relaxed);
  reshape_for_overwrite(f, width, height);
  return f;
}

void FrameSlot::give_back(Frame frame) {
  Frame dropped;
  MutexLock lock(mutex_);
  dropped = keep(std::move(frame));
}

void FrameSlot::drop_kept() {
  std::array<Frame, kKept> dropped;
  MutexLock lock(mutex_);
  for (std::size_t k = 0; k < kept_count_; ++k) dropped[k] = std::move(kept_[k]);
  kept_count_ = 0;
}

}  // namespace merovane
