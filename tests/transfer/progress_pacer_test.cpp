#include "transfer/progress_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace merovane {
namespace {

using namespace std::chrono_literals;
using Lane = ProgressPacer::Lane;

RunningFlag running_flag() { return std::make_shared<std::atomic<bool>>(true); }

// Within the gap a step is held back, once per id; the timer gets each lane's
// held ids when the gap since that lane's last event has passed, and that
// hand-over counts as the lane's event.
TEST(ProgressPacer, HoldsStepsWithinTheGapAndHandsThemToTheTimerWhenDue) {
  ProgressPacer pacer;
  const RunningFlag running = running_flag();
  const MonoTime start = mono_now();
  pacer.restart(Lane::In);
  pacer.restart(Lane::Out);
  EXPECT_FALSE(pacer.offer(Lane::In, "in-a"));
  EXPECT_FALSE(pacer.offer(Lane::In, "in-a"));
  EXPECT_FALSE(pacer.offer(Lane::Out, "out-b"));
  std::vector<std::string> due;
  while (due.size() < 2) {
    ASSERT_TRUE(pacer.wait(start + 10s, running, due));
    ASSERT_LT(mono_now() - start, 5s) << "nothing fell due";
  }
  EXPECT_GE(mono_now() - start, kProgressGap);
  std::sort(due.begin(), due.end());
  EXPECT_EQ(due, (std::vector<std::string>{"in-a", "out-b"}));
  // Right after the hand-over the gap starts again.
  EXPECT_FALSE(pacer.offer(Lane::In, "in-a"));
  std::this_thread::sleep_for(kProgressGap);
  due.clear();
  ASSERT_TRUE(pacer.wait(mono_now(), running, due));
  EXPECT_EQ(due, std::vector<std::string>{"in-a"});
  // A step a whole gap after the lane's last event goes out at once.
  std::this_thread::sleep_for(kProgressGap);
  EXPECT_TRUE(pacer.offer(Lane::Out, "out-b"));
}

TEST(ProgressPacer, TheTimerWaitsUntilItsDeadlineWhenNothingIsHeld) {
  ProgressPacer pacer;
  const RunningFlag running = running_flag();
  const MonoTime until = mono_now() + 50ms;
  std::vector<std::string> due;
  EXPECT_TRUE(pacer.wait(until, running, due));
  EXPECT_GE(mono_now(), until);
  EXPECT_TRUE(due.empty());
}

// A held step offered while the timer already waits for a far deadline
// wakes it; a cleared flag and wake_all end the wait at once.
TEST(ProgressPacer, AWaitingTimerIsWokenByAHeldStepAndByItsEnd) {
  ProgressPacer pacer;
  const RunningFlag running = running_flag();
  pacer.restart(Lane::In);
  std::vector<std::string> due;
  bool stopped = false;
  const MonoTime start = mono_now();
  std::thread timer([&] {
    while (pacer.wait(start + 60s, running, due)) {
    }
    stopped = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pacer.offer(Lane::In, "in-a"));
  std::this_thread::sleep_for(kProgressGap + 200ms);
  running->store(false);
  pacer.wake_all();
  timer.join();
  EXPECT_TRUE(stopped);
  EXPECT_LT(mono_now() - start, 10s);
  EXPECT_EQ(due, std::vector<std::string>{"in-a"});
}

}  // namespace
}  // namespace merovane
