/*
 * Turns bytes into base64 text, either bare or behind the JPEG data-URL prefix. Both public
 * functions reserve the exact final length and then share one appending encoder, so the string
 * does not regrow while it is filled.
 */
#include "video/preview_url.h"

namespace merovane {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // One or two bytes are left. The missing low bits stay zero and "=" fills the group to four
  // characters: the single byte 0x4D gives "TQ==".
  std::uint32_t n = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
  out += kAlphabet[(n >> 18) & 63];
  out += kAlphabet[(n >> 12) & 63];
  out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
  out += '=';
}

// Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
std::size_t base64_length(std::size_t n) { return (n + 2) / 3 * 4; }

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(base64_length(bytes.size()));
  append_base64(out, bytes);
  return out;
}

std::string jpeg_data_url(std::span<const std::uint8_t> jpeg) {
  std::string out;
  out.reserve(kJpegDataUrlPrefix.size() + base64_length(jpeg.size()));
  out += kJpegDataUrlPrefix;
  append_base64(out, jpeg);
  return out;
}

}  // namespace merovane
