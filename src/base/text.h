#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"  // utf8_lossy

namespace merovane {

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Decodes the code point at `pos` of valid UTF-8 text and advances `pos`.
char32_t next_code_point(std::string_view s, std::size_t& pos);

// True for the characters with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// `s` without Unicode white space at either end. `s` must be valid UTF-8.
std::string_view trim_unicode(std::string_view s);

// Debug form of a text: between double quotes, with \" \\ \n \r \t \0
// escaped and other unprintable characters as \u{hex}.
std::string debug_quote(std::string_view s);

// `s` with every C0 control character and DEL written as an escape: \n, \r,
// \t, the others as \u00xx (for example \u001b). Text from outside printed
// this way can neither end the line it is in nor move the cursor; all other
// bytes are kept as they are.
std::string escape_controls(std::string_view s);

// Debug form of an optional text: Some("...") or None.
std::string debug_optional(const std::optional<std::string>& s);

}  // namespace merovane
