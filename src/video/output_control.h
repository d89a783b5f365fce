#pragma once

#include <cstdint>

#include "base/channel.h"

namespace merovane {

// What "video" tells "video-out". The receiver treats every value above Reset
// as Quit.
enum class OutputControl : std::uint8_t { Refresh = 0, Reset = 1, Quit = 2 };

// Unbounded, so "video" never waits on "video-out".
using OutputControlSender = Sender<OutputControl>;
using OutputControlReceiver = Receiver<OutputControl>;

}  // namespace merovane
