#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace merovane {

// Numbers on the phone link go most significant byte first. The loads read,
// and the stores write, exactly 4 or 8 bytes at the pointer, with no
// alignment needed; the caller makes sure the bytes are there. Each compiles
// to one move and one byte swap.

inline std::uint32_t load_be32(const std::uint8_t* in) {
  std::uint32_t v;
  std::memcpy(&v, in, sizeof v);
  return std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
}

inline std::uint64_t load_be64(const std::uint8_t* in) {
  std::uint64_t v;
  std::memcpy(&v, in, sizeof v);
  return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
}

inline void store_be32(std::uint8_t* out, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(out, &v, sizeof v);
}

inline void store_be64(std::uint8_t* out, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(out, &v, sizeof v);
}

}  // namespace merovane
