#pragma once

#include <chrono>
#include <cstdint>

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

// Sleeps for `d` on the monotonic clock; a sleep cut short by a signal
// continues for what remains.
void sleep_for(std::chrono::nanoseconds d);

}  // namespace merovane
