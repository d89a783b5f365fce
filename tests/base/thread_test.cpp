#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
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
  EXPECT_EQ(seen, "speaker-capture");
}

TEST(Thread, DetachedThreadRuns) {
  std::atomic<bool> ran{false};
  ASSERT_TRUE(spawn_detached("video", [&] { ran = true; ran.notify_one(); }).ok());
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

TEST(ThreadDeathTest, FatalPrintsItsMessageAndFails) {
  EXPECT_EXIT(fatal("spawn server"), testing::ExitedWithCode(1), "spawn server");
}

}  // namespace
}  // namespace merovane
