/*
 * Both directions share one mutex and one condition variable. offer() lets a step out or parks its
 * id in the lane, and wait() sleeps until the earliest due time, then collects the parked ids.
 * Whichever of them releases an event stamps last_event, which starts the next gap.
 */
#include "transfer/progress_pacer.h"

#include <algorithm>

namespace merovane {

void ProgressPacer::restart(Lane lane) {
  MutexLock lock(mutex_);
  lane_state(lane).last_event = mono_now();
}

bool ProgressPacer::offer(Lane lane, const std::string& id) {
  MutexLock lock(mutex_);
  LaneState& l = lane_state(lane);
  const MonoTime now = mono_now();
  if (now - l.last_event >= kProgressGap) {
    l.last_event = now;
    return true;
  }
  if (std::find(l.held.begin(), l.held.end(), id) != l.held.end()) return false;
  l.held.push_back(id);
  // The first held id sets the lane's due time; later ones share it.
  if (l.held.size() == 1) wake_.notify_all();
  return false;
}

bool ProgressPacer::wait(MonoTime until, const RunningFlag& running, std::vector<std::string>& due) {
  MutexLock lock(mutex_);
  for (;;) {
    if (!running->load(std::memory_order_acquire)) return false;
    const MonoTime now = mono_now();
    MonoTime next = until;
    for (LaneState& l : lanes_) {
      if (l.held.empty()) continue;
      const MonoTime at = l.last_event + kProgressGap;
      if (at <= now) {
        due.insert(due.end(), l.held.begin(), l.held.end());
        l.held.clear();
        l.last_event = now;
      } else {
        // A lane last stamped at 1000 ms with an id parked at 1040 ms is due at 1150 ms, unless
        // `until` comes earlier.
        next = std::min(next, at);
      }
    }
    if (!due.empty() || now >= until) return true;
    (void)wake_.wait_until(lock, next);
  }
}

void ProgressPacer::wake_all() {
  MutexLock lock(mutex_);
  wake_.notify_all();
}

}  // namespace merovane
