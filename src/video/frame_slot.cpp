/*
 * Keeps one frame under a mutex, overwritten by each put and emptied by each take.
 */
#include "video/frame_slot.h"

#include <utility>

#include "base/mutex.h"

namespace merovane {

bool FrameSlot::put(Frame frame) {
  bool replaced = false;
  {
    MutexLock lock(mutex_);
    replaced = frame_.has_value();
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

}  // namespace merovane
