#include "base/rate_limit.h"

#include <gtest/gtest.h>

namespace merovane {
namespace {

using namespace std::chrono_literals;

TEST(RateLimitTest, BurstThenOnePerPeriodAndTheCountHeldBack) {
  RateLimit limit(3, 1s);
  const MonoTime t0 = MonoTime{} + 1h;
  std::uint64_t held = 99;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limit.allow(t0, &held)) << i;
    EXPECT_EQ(held, 0u);
  }
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limit.allow(t0 + 999ms)) << i;
  EXPECT_TRUE(limit.allow(t0 + 1s, &held));
  EXPECT_EQ(held, 5u) << "the refused ones since the last that went out";
  EXPECT_FALSE(limit.allow(t0 + 1500ms));
  // Quiet for long: the burst is back, and no more than the burst.
  const MonoTime later = t0 + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.allow(later, &held)) << i;
  EXPECT_FALSE(limit.allow(later));
}

}  // namespace
}  // namespace merovane
