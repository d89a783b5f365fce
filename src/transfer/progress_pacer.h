#pragma once

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "transfer/transfer_link.h"

namespace merovane {

// Smallest gap between two progress events of one direction.
inline constexpr auto kProgressGap = std::chrono::milliseconds(150);

// Paces the progress events of the transfer, one lane per direction. A
// writer (the receive loop for "in", "xfer-sender" for "out") offers each
// step; at most one event per lane goes out every kProgressGap, and a step
// held back is handed to the timer ("xfer-ping" of the connection), which
// sends it once kProgressGap has passed since the lane's last event. So an
// item's progress on the page is never older than that, even when the data
// stop coming. The pacer only keeps ids and times: whether a held item
// still needs its event is the item's own record (progress_unreported).
class ProgressPacer {
 public:
  enum class Lane { In, Out };

  // Counts the lane's gap from now (the start of a connection's receive
  // loop or of an outgoing batch).
  void restart(Lane lane) EXCLUDES(mutex_);

  // The item `id` moved on. True: the caller sends its event now. False:
  // held back, the timer sends it when due.
  bool offer(Lane lane, const std::string& id) EXCLUDES(mutex_);

  // The timer's wait: returns true at `until` or as soon as held items fall
  // due, which are then moved into `due` (counting as the lane's event);
  // false once `running` reads clear (checked under the pacer's lock, so a
  // wake_all() after clearing it is never missed).
  bool wait(MonoTime until, const RunningFlag& running, std::vector<std::string>& due) EXCLUDES(mutex_);

  // Wakes every timer, to look at its running flag.
  void wake_all() EXCLUDES(mutex_);

 private:
  struct LaneState {
    MonoTime last_event{};
    std::vector<std::string> held;  // ids, each once
  };
  LaneState& lane_state(Lane lane) REQUIRES(mutex_) { return lanes_[lane == Lane::In ? 0 : 1]; }

  Mutex mutex_;
  CondVar wake_;
  std::array<LaneState, 2> lanes_ GUARDED_BY(mutex_);
};

}  // namespace merovane
