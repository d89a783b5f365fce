#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace merovane {

inline constexpr std::string_view kPactlNotFound =
    "pactl not found (install pulseaudio-utils or pipewire-pulse)";

// The longest any run of "pactl" may take. A healthy server answers in
// milliseconds; a hung one must not hold a caller (the window's main thread,
// a session about to reply) for longer.
inline constexpr std::chrono::milliseconds kPactlTimeout{5000};

// Runs "pactl" from PATH with `args`, standard input empty, and waits for it.
// Success: its standard output, decoded as UTF-8 (invalid bytes replaced) and
// trimmed. It cannot be started: kPactlNotFound (the system error is only the
// cause). It fails or is killed: "pactl {args joined by spaces}: {standard
// error, decoded and trimmed}". It runs past kPactlTimeout: killed, reaped
// and "pactl {args joined by spaces}: timed out". Blocks the caller;
// thread-safe.
Result<std::string> run_pactl(const std::vector<std::string>& args);

}  // namespace merovane
