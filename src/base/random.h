#pragma once

#include <cstdint>
#include <string>

namespace merovane {

// A 32-bit value from the operating system's cryptographically secure source.
std::uint32_t secure_random_u32();

// `digits` random lowercase hexadecimal digits, each from the low four bits
// of a fresh secure 32-bit value.
std::string random_hex_id(std::size_t digits);

}  // namespace merovane
