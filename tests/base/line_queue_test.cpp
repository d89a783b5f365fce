#include "base/line_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace merovane {
namespace {

constexpr LineKind R = LineKind::Record;
constexpr LineKind S = LineKind::Statistics;

struct Push {
  const char* text;
  LineKind kind;
};

// What a full queue keeps: the oldest statistics lines go first, then the
// new line; the rest comes out in the order it was queued.
TEST(LineQueue, AFullQueueDropsStatisticsFirstThenTheNewLineAndKeepsTheOrder) {
  struct Case {
    const char* what;
    std::size_t max_bytes, max_lines;
    std::vector<Push> pushes;
    std::vector<std::string> out;
    std::size_t dropped;
  };
  const Case cases[] = {
      {"within the bound", 100, 10, {{"a", R}, {"S1", S}, {"b", R}}, {"a", "S1", "b"}, 0},
      {"the oldest statistics line makes room", 6, 10, {{"S1", S}, {"a1", R}, {"S2", S}, {"b1", R}},
       {"a1", "S2", "b1"}, 1},
      {"a statistics line makes room for a newer one", 4, 10, {{"S1", S}, {"S2", S}, {"S3", S}}, {"S2", "S3"}, 1},
      {"as many as it takes", 6, 10, {{"S1", S}, {"S2", S}, {"a1", R}, {"bbbb", R}}, {"a1", "bbbb"}, 2},
      {"no statistics left: the new line goes", 4, 10, {{"a1", R}, {"b1", R}, {"c1", R}, {"S1", S}},
       {"a1", "b1"}, 2},
      {"the line bound counts too", 100, 2, {{"a", R}, {"S1", S}, {"b", R}, {"c", R}}, {"a", "b"}, 2},
      {"a line larger than the bound when nothing waits", 4, 10, {{"longer", R}, {"a", R}}, {"longer"}, 1},
  };
  for (const auto& c : cases) {
    LineQueue queue(c.max_bytes, c.max_lines);
    for (const auto& p : c.pushes) queue.push(p.text, p.kind);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < c.out.size(); ++i) out.push_back(queue.pop());
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(queue.take_dropped_when_idle(), c.dropped) << c.what;
  }
}

TEST(LineQueue, FirstLinesGoAheadOfEverythingOutsideTheBound) {
  LineQueue queue(2, 10);
  queue.push("e1", R);  // full now
  queue.push_front({"PORT", "PIN", "QR"});
  std::vector<std::string> out;
  for (int i = 0; i < 4; ++i) out.push_back(queue.pop());
  EXPECT_EQ(out, (std::vector<std::string>{"PORT", "PIN", "QR", "e1"}));
  EXPECT_EQ(queue.take_dropped_when_idle(), 0u);
}

// The drops are told once the queue has emptied, and counted afresh after.
TEST(LineQueue, DropsAreToldOnceNothingWaits) {
  LineQueue queue(2, 10);
  queue.push("a1", R);
  queue.push("b1", R);
  queue.push("c1", R);
  queue.push("d1", R);
  EXPECT_EQ(queue.pop(), "a1");
  queue.push("e1", R);
  EXPECT_EQ(queue.take_dropped_when_idle(), 0u) << "a line still waits";
  EXPECT_EQ(queue.pop(), "e1");
  EXPECT_EQ(queue.take_dropped_when_idle(), 3u);
  EXPECT_EQ(queue.take_dropped_when_idle(), 0u);
}

// The writer takes everything waiting at once: in order, the first lines
// included, and their room is free again afterwards.
TEST(LineQueue, PopAllTakesEveryWaitingLineInOrderAndFreesTheirRoom) {
  LineQueue queue(4, 10);
  queue.push("a1", R);
  queue.push("S1", S);
  queue.push_front({"PORT"});
  EXPECT_EQ(queue.pop_all(), (std::vector<std::string>{"PORT", "a1", "S1"}));
  queue.push("b1", R);
  queue.push("c1", R);
  queue.push("d1", R);  // no statistics line left to make room: dropped
  EXPECT_EQ(queue.pop_all(), (std::vector<std::string>{"b1", "c1"}));
  EXPECT_EQ(queue.take_dropped_when_idle(), 1u);
}

TEST(LineQueue, PopWaitsForALineFromAnotherThread) {
  LineQueue queue(100, 10);
  std::thread producer([&queue] { queue.push("late", R); });
  EXPECT_EQ(queue.pop(), "late");
  producer.join();
}

// The last words of a process wait for what the writer took to be written
// as well as for what still waits, and give up at their deadline when the
// writer is stuck.
TEST(LineQueue, WaitWrittenWaitsForTheWriterAndGivesUpAtItsDeadline) {
  using namespace std::chrono_literals;
  const auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };
  LineQueue queue(100, 10);
  EXPECT_TRUE(queue.wait_written(soon())) << "nothing queued";
  queue.push("a", R);
  EXPECT_FALSE(queue.wait_written(soon())) << "waiting";
  EXPECT_EQ(queue.pop_all(), std::vector<std::string>{"a"});
  EXPECT_FALSE(queue.wait_written(soon())) << "taken, not yet written";
  std::thread writer([&queue] {
    std::this_thread::sleep_for(100ms);
    queue.mark_written();
  });
  EXPECT_TRUE(queue.wait_written(std::chrono::steady_clock::now() + 10s));
  writer.join();
}

}  // namespace
}  // namespace merovane
