#pragma once

#include <optional>

#include "base/clock.h"
#include "base/mutex.h"
#include "frame/frame.h"

namespace merovane {

// The hand-off of decoded frames from "video" to "video-out": it holds only
// the newest frame, so a slow output never queues frames or slows the
// decoder. Shared by the two threads; the mutex is held only to put a frame in
// or take it out.
class FrameSlot {
 public:
  // Puts `frame` in. True when it replaced a frame not yet taken (that frame
  // is discarded). Wakes a waiting taker.
  bool put(Frame frame);

  // Takes the frame out. When the slot is empty, waits once until `deadline`:
  // a new frame, interrupt() or the deadline ends the wait, and the result is
  // then whatever the slot holds.
  std::optional<Frame> take(MonoTime deadline);

  // Ends the current wait of take() and every later one at once. Waking only
  // a taker already waiting could miss one that is about to wait, which would
  // then sleep through its whole deadline before it sees the end.
  void interrupt();

 private:
  Mutex mutex_;
  CondVar cv_;
  std::optional<Frame> frame_ GUARDED_BY(mutex_);
  bool interrupted_ GUARDED_BY(mutex_) = false;
};

}  // namespace merovane
