#pragma once

#include <array>
#include <cstddef>

#include "base/parallel.h"

namespace merovane {

// Runs the items of a frame's plane jobs as one parallel loop, so the pool is
// woken once per frame rather than once per plane: on this kind of machine a
// wake-up costs tens of microseconds, a good part of a plane's work.
// Job: items() (0 when the plane has nothing to do), item_bytes() (output
// bytes per item), share() (output bytes that make a helper worth waking for
// this kind of work; the first job's counts) and run(i).
template <typename Job, std::size_t N>
void run_plane_jobs(const std::array<Job, N>& jobs) {
  std::size_t items = 0;
  std::size_t bytes = 0;
  for (const Job& j : jobs) {
    items += j.items();
    bytes += j.items() * j.item_bytes();
  }
  if (items == 0) return;
  parallel_for(items, grain_for_bytes(bytes / items, jobs[0].share()), [&jobs](std::size_t i) {
    for (const Job& j : jobs) {
      if (i < j.items()) return j.run(i);
      i -= j.items();
    }
  });
}

}  // namespace merovane
