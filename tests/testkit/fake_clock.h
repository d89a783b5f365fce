#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/clock.h"

namespace merovane::testkit {

// A monotonic clock that only the test moves. Copies share one time, which
// any thread may read while the test advances it.
class FakeClock final : public Clock {
 public:
  MonoTime now() const override { return read(*t_); }
  // Waiters look again soon, since the test may move the clock at any time.
  std::chrono::milliseconds recheck() const override { return std::chrono::milliseconds(5); }

  void advance(std::chrono::nanoseconds d) const { t_->fetch_add(d.count()); }
  // The same clock as a plain function.
  MonoNow fn() const {
    return [t = t_] { return read(*t); };
  }

 private:
  static MonoTime read(const std::atomic<std::int64_t>& t) {
    return MonoTime{} + std::chrono::duration_cast<MonoClock::duration>(std::chrono::nanoseconds(t.load()));
  }

  std::shared_ptr<std::atomic<std::int64_t>> t_ = std::make_shared<std::atomic<std::int64_t>>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(1)).count());
};

}  // namespace merovane::testkit
