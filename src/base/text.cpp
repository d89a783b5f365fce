/*
 * Walks text to validate, trim or print it. next_code_point decodes without validating, so
 * is_valid_utf8 and debug_quote measure each sequence with utf8_sequence_length, where 0 marks a
 * malformed one. trim_unicode decodes directly and needs valid UTF-8, while escape_controls works
 * on single bytes.
 */
#include "base/text.h"

#include <fmt/format.h>

namespace merovane {

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t n = utf8_sequence_length(s, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

// The lead byte alone sets the length, so `pos` must be at a complete, valid sequence within `s`.
// For E2 82 AC the parts are 0x2000, 0x80 and 0x2C, giving U+20AC, and `pos` advances by 3.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i])); };
  const char32_t c = b(0);
  char32_t cp = 0;
  std::size_t n = 1;
  if (c < 0x80) {
    cp = c;
  } else if (c < 0xE0) {
    cp = ((c & 0x1F) << 6) | (b(1) & 0x3F);
    n = 2;
  } else if (c < 0xF0) {
    cp = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    n = 3;
  } else {
    cp = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    n = 4;
  }
  pos += n;
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  // `end` moves only past non-space characters, so inner spaces survive: for "a b " it goes to 1,
  // then 3, and stays there. All-space input leaves it at `begin`, giving an empty view.
  for (std::size_t pos = begin; pos < s.size();) {
    if (!is_unicode_space(next_code_point(s, pos))) end = pos;
  }
  return s.substr(begin, end - begin);
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t n = utf8_sequence_length(s, pos);
    if (n == 0) {
      // Only the bad byte is escaped and scanning resumes right after it, so FF 41 prints as
      // \xffA.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[pos]));
      ++pos;
      continue;
    }
    const char32_t c = next_code_point(s, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029 ||
            c == 0xFEFF || c == 0xAD) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          // `pos` is already past the character, so its bytes start at pos - n.
          out.append(s.substr(pos - n, n));
        }
    }
  }
  out += '"';
  return out;
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, which keeps multi-byte sequences intact.
    if (u >= 0x20 && u != 0x7F) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\u{:04x}", u);
    }
  }
  return out;
}

std::string debug_optional(const std::optional<std::string>& s) {
  // The quotes keep a string holding None distinct from an absent one.
  return s ? "Some(" + debug_quote(*s) + ")" : "None";
}

}  // namespace merovane
