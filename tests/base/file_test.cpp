/*
 * Checks that lock_within gives up at its deadline with errno set to EWOULDBLOCK, and takes a lock
 * that is free even with no time to wait.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fd.h"
#include "testkit/temp_dir.h"

namespace merovane {
namespace {

using namespace std::chrono_literals;

TEST(LockWithin, GivesUpAtTheDeadlineAndTakesAFreedLock) {
  testkit::TempDir dir;
  const std::string path = dir.str() + "/lock";
  UniqueFd holder(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // Opened a second time rather than duplicated: flock locks belong to the open file description,
  // and duplicates would share one lock.
  UniqueFd waiter(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(holder && waiter);
  ASSERT_EQ(::flock(holder.get(), LOCK_SH), 0);
  EXPECT_TRUE(lock_within(waiter.get(), LOCK_SH, 0ms));
  ASSERT_EQ(::flock(waiter.get(), LOCK_UN), 0);
  const auto start = mono_now();
  EXPECT_FALSE(lock_within(waiter.get(), LOCK_EX, 200ms));
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_GE(mono_now() - start, 200ms);
  ASSERT_EQ(::flock(holder.get(), LOCK_UN), 0);
  EXPECT_TRUE(lock_within(waiter.get(), LOCK_EX, 0ms));
}

}  // namespace
}  // namespace merovane
