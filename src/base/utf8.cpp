/*
 * Checks UTF-8 byte by byte and repairs or trims text. sequence_at does the decoding work for both
 * the length query and the lossy conversion, which differ only in what they do with an invalid
 * prefix.
 */
#include "base/utf8.h"

#include <cstdint>

namespace merovane {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool continuation(unsigned char c) { return (c & 0xC0u) == 0x80u; }

// Length of the valid sequence starting at `s[i]`, or the number of bytes
// that form its maximal invalid prefix (at least 1) with `valid` false.
std::size_t sequence_at(std::string_view s, std::size_t i, bool& valid) {
  const auto lead = static_cast<unsigned char>(s[i]);
  valid = true;
  if (lead < 0x80u) return 1;
  std::size_t need = 0;
  // Only the second byte has a range that depends on the lead byte. ED A0 80, a surrogate, fails
  // at A0 because hi is 9F, so the prefix is one byte long and each of the three bytes is replaced
  // separately.
  unsigned char lo = 0x80u;
  unsigned char hi = 0xBFu;
  if (lead >= 0xC2u && lead <= 0xDFu) {
    need = 1;
  } else if (lead >= 0xE0u && lead <= 0xEFu) {
    need = 2;
    if (lead == 0xE0u) lo = 0xA0u;  // overlong
    if (lead == 0xEDu) hi = 0x9Fu;  // surrogates
  } else if (lead >= 0xF0u && lead <= 0xF4u) {
    need = 3;
    if (lead == 0xF0u) lo = 0x90u;  // overlong
    if (lead == 0xF4u) hi = 0x8Fu;  // above U+10FFFF
  } else {
    valid = false;
    return 1;
  }
  // len counts the bytes accepted so far, and the offending byte is left out so that it is
  // examined again as a possible lead. In E2 82 41 the result is 2, and the 41 survives as "A".
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k, ++len) {
    if (i + len >= s.size()) {
      valid = false;
      return len;
    }
    const auto c = static_cast<unsigned char>(s[i + len]);
    const bool ok = k == 0 ? (c >= lo && c <= hi) : continuation(c);
    if (!ok) {
      valid = false;
      return len;
    }
  }
  return len;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  bool valid = false;
  const std::size_t len = sequence_at(s, i, valid);
  return valid ? len : 0;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool valid = false;
    const std::size_t len = sequence_at(bytes, i, valid);
    if (valid) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    // len is at least 1 even for invalid input, so the loop always ends.
    i += len;
  }
  return out;
}

std::string_view trim_space(std::string_view text) {
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace merovane
