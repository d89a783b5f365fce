/*
 * Builds the link shown as the pairing QR code. Only the PC name goes through percent_encode; the
 * hosts, port and PIN are inserted as they are.
 */
#include "net/pairing_url.h"

#include <fmt/format.h>

#include "net/lan_ips.h"

namespace merovane {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Made unsigned first, since a plain char can be negative and would then index outside kHex.
    // The byte 0xC3 gives 12 and 3, written "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string build_qr_payload(const std::vector<std::uint32_t>& addresses, std::uint16_t port,
                             std::string_view pin, std::string_view pc_name) {
  std::string hosts;
  for (const auto a : addresses) {
    if (!hosts.empty()) hosts.push_back(',');
    hosts += ipv4_text(a);
  }
  return fmt::format("merovane://connect?h={}&p={}&k={}&n={}", hosts, port, pin, percent_encode(pc_name));
}

}  // namespace merovane
