#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

namespace merovane {

namespace big_endian_detail {

template <std::unsigned_integral T>
constexpr T load(const std::uint8_t* in) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | in[i]);
  return v;
}

template <std::unsigned_integral T>
constexpr void store(std::uint8_t* out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

}  // namespace big_endian_detail

// Numbers on the phone link go most significant byte first. The loads read,
// and the stores write, exactly 4 or 8 bytes at the pointer; the caller
// makes sure they are there.
constexpr std::uint32_t load_be32(const std::uint8_t* in) { return big_endian_detail::load<std::uint32_t>(in); }
constexpr std::uint64_t load_be64(const std::uint8_t* in) { return big_endian_detail::load<std::uint64_t>(in); }
constexpr void store_be32(std::uint8_t* out, std::uint32_t v) { big_endian_detail::store(out, v); }
constexpr void store_be64(std::uint8_t* out, std::uint64_t v) { big_endian_detail::store(out, v); }

}  // namespace merovane
