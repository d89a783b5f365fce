#pragma once

#include <string>
#include <string_view>

namespace merovane {

// `bytes` as UTF-8 text: every maximal invalid subsequence (a stray
// continuation byte, a truncated or overlong sequence, a surrogate, a code
// point above U+10FFFF) becomes one U+FFFD; valid text is unchanged.
std::string utf8_lossy(std::string_view bytes);

// Length of the well-formed UTF-8 sequence starting at `s[i]`, or 0 when
// none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// `text` without leading and trailing ASCII white space.
std::string_view trim_space(std::string_view text);

}  // namespace merovane
