/*
 * Counts in a Tally how often parallel_for runs each index, over several counts and grains and
 * with nested and concurrent calls. Two more tests compare thread ids under a limit of one and
 * check grain_for_bytes against worked values. The limit outlasts a call, so the test that changes
 * it also puts it back.
 */
#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace merovane {
namespace {

// Counts how often each index ran.
struct Tally {
  explicit Tally(std::size_t n) : hits(n) {}
  std::vector<std::atomic<int>> hits;
  bool each_once() const {
    for (const auto& h : hits)
      if (h.load() != 1) return false;
    return true;
  }
};

TEST(ParallelFor, RunsEveryIndexExactlyOnce) {
  for (const std::size_t count : {0u, 1u, 3u, 64u, 10000u}) {
    for (const std::size_t grain : {1u, 7u, 100000u}) {
      Tally t(count);
      parallel_for(count, grain, [&](std::size_t i) { t.hits[i].fetch_add(1); });
      EXPECT_TRUE(t.each_once()) << count << " items, grain " << grain;
    }
  }
}

TEST(ParallelFor, ConcurrentCallersAndNestedCallsAllComplete) {
  constexpr std::size_t kCallers = 4;
  std::vector<Tally> tallies;
  for (std::size_t c = 0; c < kCallers; ++c) tallies.emplace_back(2000);
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round)
        parallel_for(100, 1, [&](std::size_t i) {
          // A body that itself loops in parallel must not wait for the pool.
          parallel_for(20, 1, [&](std::size_t k) {
            // Only the first round counts, so each slot must end at 1; i * 20 + k maps the 100 by
            // 20 pairs onto 0 to 1999.
            if (round == 0) tallies[c].hits[i * 20 + k].fetch_add(1);
          });
        });
    });
  for (auto& t : callers) t.join();
  for (const auto& t : tallies) EXPECT_TRUE(t.each_once());
}

TEST(ParallelFor, LimitOfOneKeepsEveryItemOnTheCaller) {
  const std::size_t before = parallel_limit();
  set_parallel_limit(1);
  const auto caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  parallel_for(1000, 1, [&](std::size_t) {
    if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
  });
  set_parallel_limit(before);
  EXPECT_EQ(elsewhere.load(), 0);
  EXPECT_EQ(parallel_limit(), before);
}

TEST(ParallelFor, GrainForBytesKeepsJobsWorthWaking) {
  // 65536 / 1920 gives 34 items. An item of a megabyte would give 0 and is raised to 1.
  EXPECT_EQ(grain_for_bytes(1920), 64u * 1024u / 1920u);
  EXPECT_EQ(grain_for_bytes(1u << 20), 1u);
  EXPECT_EQ(grain_for_bytes(0), 64u * 1024u);
}

}  // namespace
}  // namespace merovane
