/*
 * Starts threads through spawn_thread and spawn_detached and checks what they get: their name,
 * their stack size and the objects their body owns. Results travel through variables captured by
 * reference, read after join or, for the detached thread, after an atomic wait. A last test covers
 * fatal, which ends the process.
 */
#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

namespace merovane {
namespace {

std::string own_comm() {
  std::ifstream f("/proc/thread-self/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

TEST(Thread, NameIsVisibleToTheSystem) {
  std::string seen;
  auto h = spawn_thread("session-writer", [&] { seen = own_comm(); });
  ASSERT_TRUE(h.ok());
  h->join();
  EXPECT_EQ(seen, "session-writer");
}

TEST(Thread, LongNamesAreCutToTheSystemLimit) {
  std::string seen;
  auto h = spawn_thread("speaker-capture-and-more", [&] { seen = own_comm(); });
  ASSERT_TRUE(h.ok());
  h->join();
  // Linux keeps 15 bytes of a thread name; "speaker-capture" is exactly 15, so "-and-more" falls
  // away.
  EXPECT_EQ(seen, "speaker-capture");
}

TEST(Thread, DetachedThreadRuns) {
  std::atomic<bool> ran{false};
  ASSERT_TRUE(spawn_detached("video", [&] { ran = true; ran.notify_one(); }).ok());
  // There is no handle to join: this blocks while the value is false and returns at once if it is
  // already true.
  ran.wait(false);
  EXPECT_TRUE(ran.load());
}

TEST(Thread, RequestedStackSizeIsUsed) {
  std::size_t size = 0;
  auto h = spawn_thread("big", [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }, 8u << 20);
  ASSERT_TRUE(h.ok());
  h->join();
  EXPECT_GE(size, 8u << 20);
}

// Move-only parts go into a body outright; they are released when the
// thread is done with them, and at once when the thread cannot start.
TEST(Thread, BodyOwnsMoveOnlyPartsAndReleasesThem) {
  struct Part {
    explicit Part(std::atomic<int>* r) : released(r) {}
    std::atomic<int>* released;
    ~Part() { ++*released; }
  };
  std::atomic<int> released{0};
  auto h = spawn_thread("owner", [part = std::make_unique<Part>(&released)] { EXPECT_NE(part, nullptr); });
  ASSERT_TRUE(h.ok());
  h->join();
  // Moving the unique_ptr destroys no Part, so the count is exact.
  EXPECT_EQ(released.load(), 1);

  // No stack of this size can be mapped.
  auto refused = spawn_thread("too-big", [part = std::make_unique<Part>(&released)] {}, std::size_t{1} << 60);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(released.load(), 2);
}

TEST(ThreadDeathTest, FatalPrintsItsMessageAndFails) {
  // Runs in a child process, so the exit leaves the test program alive; the text is matched
  // against stderr.
  EXPECT_EXIT(fatal("spawn server"), testing::ExitedWithCode(1), "spawn server");
}

}  // namespace
}  // namespace merovane
