#pragma once

#include <string>

namespace merovane {

// A new pairing PIN: six decimal digits, leading zeros kept, from a
// cryptographically secure source.
std::string generate_pin();

}  // namespace merovane
