#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace merovane {

inline constexpr std::string_view kJpegDataUrlPrefix = "data:image/jpeg;base64,";

// Standard base64 (RFC 4648 alphabet, "=" padding) of `bytes`.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// "data:image/jpeg;base64," followed by the base64 of the JPEG file, built in
// one allocation.
std::string jpeg_data_url(std::span<const std::uint8_t> jpeg);

}  // namespace merovane
