/*
 * Reduces a secure random number below 1000000 and zero-pads it: 42 becomes "000042".
 */
#include "server/pin.h"

#include <fmt/format.h>

#include "base/random.h"

namespace merovane {

std::string generate_pin() { return fmt::format("{:06}", secure_random_u32() % 1000000u); }

}  // namespace merovane
