#pragma once

#include <cstddef>
#include <utility>

namespace merovane {

// The process-wide data-parallel loop.
//
// parallel_for(count, grain, body) calls body(i) exactly once for every i in
// [0, count) and returns when all calls have finished. The calling thread
// takes part; up to parallel_limit() - 1 pooled helper threads ("frame-pool-N")
// join it, but only as many as give each participant at least `grain` items,
// so small jobs stay on the calling thread. Items are claimed in small
// batches, so a helper that wakes late finds the work done without it. On a
// machine so busy that preempted helpers hold jobs back, the pool notices it
// from its own jobs and uses fewer helpers, down to none, until that passes:
// under load it degrades to about the serial time, not below it.
//
// Thread safety: any thread may call it. One job uses the pool at a time; a
// call made while the pool is busy (another thread's job, or a call from
// inside a body) runs serially on its caller instead of waiting. `body` must
// not throw; items must not depend on each other.
using ParallelBody = void (*)(void* context, std::size_t index);
void parallel_for_raw(std::size_t count, std::size_t grain, ParallelBody body, void* context);

template <typename F>
void parallel_for(std::size_t count, std::size_t grain, F&& body) {
  auto* fn = &body;
  parallel_for_raw(
      count, grain,
      [](void* context, std::size_t index) { (*static_cast<decltype(fn)>(context))(index); }, fn);
}

// Most threads (caller included) one job may use. Defaults to 4, fewer on
// machines with fewer cores: on a shared desktop more workers cost more in
// wake-ups and contention than they gain on frame-sized jobs.
std::size_t parallel_limit();
// Changes the limit (1 turns the pool off); for measurements and tests.
// Takes effect for jobs started afterwards; never more than the default.
void set_parallel_limit(std::size_t participants);

// The grain that keeps at least `min_bytes` of output per participant when
// each item writes `bytes_per_item` bytes.
constexpr std::size_t grain_for_bytes(std::size_t bytes_per_item,
                                      std::size_t min_bytes = 64 * 1024) {
  if (bytes_per_item == 0) return min_bytes;
  const std::size_t g = min_bytes / bytes_per_item;
  return g == 0 ? 1 : g;
}

}  // namespace merovane
