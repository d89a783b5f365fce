#pragma once

#include <cstdint>

#include "base/fd.h"
#include "base/result.h"

namespace merovane {

// Listens on 0.0.0.0:port (address reuse on, backlog 128); when that fails,
// port+1, +2, +3 (16-bit wrap-around), then any free port. Returns the first
// listener that binds, or the error of the last attempt.
Result<UniqueFd> bind_listener(std::uint16_t port);

// The port a bound socket really listens on.
Result<std::uint16_t> local_port(int fd);

}  // namespace merovane
