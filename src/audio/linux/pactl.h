#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace merovane {

inline constexpr std::string_view kPactlNotFound =
    "pactl not found (install pulseaudio-utils or pipewire-pulse)";

// Runs "pactl" from PATH with `args`, standard input empty, and waits for it.
// Success: its standard output, decoded as UTF-8 (invalid bytes replaced) and
// trimmed. It cannot be started: kPactlNotFound (the system error is only the
// cause). It fails or is killed: "pactl {args joined by spaces}: {standard
// error, decoded and trimmed}". Blocks the caller; thread-safe.
Result<std::string> run_pactl(const std::vector<std::string>& args);

}  // namespace merovane
