#pragma once

#include <cstddef>

#include "frame/frame.h"

namespace merovane {

// The picture the virtual camera shows while no video arrives: a very dark
// blue-grey w x h (rounded down to even) with a lighter ring and dot at the
// centre. A size that rounds to 0 gives an empty frame.
Frame placeholder_frame(std::size_t w, std::size_t h);

}  // namespace merovane
