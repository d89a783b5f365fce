#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace merovane {

// Wall-clock microseconds since the Unix epoch; 0 when the clock is set before
// it. Steps with the system time: use it for timestamps, never for intervals.
std::uint64_t now_us();

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

// Every interval and deadline in the program uses this clock.
using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

inline MonoTime mono_now() { return MonoClock::now(); }

// A monotonic clock handed to a part of the program instead of read
// directly, so that its tests can move time by hand.
using MonoNow = std::function<MonoTime()>;

// The same, for parts that also wait on it: the deadlines of a connection,
// the pairing pause, the session's silence test.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  // The longest a waiter may sleep in real time before it looks at now()
  // again: a clock moved by hand may pass a deadline at any moment.
  virtual std::chrono::milliseconds recheck() const = 0;
};

// The program's clock: mono_now(), looked at again after a minute at most.
std::shared_ptr<const Clock> steady_clock_source();

// Sleeps for `d` on the monotonic clock; a sleep cut short by a signal
// continues for what remains.
void sleep_for(std::chrono::nanoseconds d);

}  // namespace merovane
