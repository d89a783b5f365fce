#include "video/frame_slot.h"

#include <utility>

namespace merovane {

bool FrameSlot::put(Frame frame) {
  bool replaced = false;
  {
    std::lock_guard lock(mutex_);
    replaced = frame_.has_value();
    frame_ = std::move(frame);
  }
  cv_.notify_one();
  return replaced;
}

std::optional<Frame> FrameSlot::take(MonoTime deadline) {
  std::unique_lock lock(mutex_);
  if (!frame_ && !interrupted_) cv_.wait_until(lock, deadline);
  std::optional<Frame> out = std::move(frame_);
  frame_.reset();
  return out;
}

void FrameSlot::interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

}  // namespace merovane
