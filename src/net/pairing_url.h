#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace merovane {

// "merovane://connect?h={}&p={}&k={}&n={}": the addresses joined by ",", the
// port, the PIN unchanged and the percent-encoded PC name.
std::string build_qr_payload(const std::vector<std::uint32_t>& addresses, std::uint16_t port,
                             std::string_view pin, std::string_view pc_name);

// Every byte but ASCII letters, digits and "-._~" as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace merovane
