#include "base/clock.h"

#include <cerrno>
#include <ctime>

namespace merovane {

namespace {

class SteadyClock final : public Clock {
 public:
  MonoTime now() const override { return mono_now(); }
  std::chrono::milliseconds recheck() const override { return std::chrono::minutes(1); }
};

struct timespec realtime() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}
}  // namespace

std::shared_ptr<const Clock> steady_clock_source() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

std::uint64_t now_us() {
  const auto ts = realtime();
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::uint64_t now_ms() {
  const auto ts = realtime();
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

void sleep_for(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // At most one second carries: 0.7 s on the clock and a 1.5 s sleep give 1200000000, so tv_nsec
  // becomes 200000000.
  const auto total = static_cast<long long>(now.tv_nsec) + d.count() % 1000000000;
  struct timespec until {};
  until.tv_sec = now.tv_sec + static_cast<time_t>(d.count() / 1000000000 + total / 1000000000);
  until.tv_nsec = static_cast<long>(total % 1000000000);
  // The deadline is absolute, so a restart needs no remainder.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace merovane
