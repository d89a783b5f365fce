#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/clock.h"
#include "base/mutex.h"

namespace merovane {

// How often something a peer can cause may reach the log or the screen:
// `burst` at once, then one more each `every`. Thread-safe.
class RateLimit {
 public:
  RateLimit(std::size_t burst, std::chrono::nanoseconds every) : burst_(burst), every_(every) {}

  // Whether one more may go out at `now`. When it may, `held_back` (if
  // given) is how many were refused since the last that went out.
  bool allow(MonoTime now, std::uint64_t* held_back = nullptr);
  // Full again, nothing held back.
  void reset();

 private:
  const std::size_t burst_;
  const std::chrono::nanoseconds every_;
  Mutex mutex_;
  // The bucket is full from this time on; each event moves it by `every_`.
  MonoTime full_at_ GUARDED_BY(mutex_){};
  std::uint64_t refused_ GUARDED_BY(mutex_) = 0;
};

}  // namespace merovane
