/*
 * Pins the text helpers byte for byte: trimming, the two ways of escaping and UTF-8 validation.
 * Non-ASCII input is spelled out in hex escapes, so the results do not depend on the source file's
 * encoding.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace merovane {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Literals are split after an escape because a hex escape takes in every hex digit that follows,
  // such as the a of "a b".
  const Case cases[] = {
      {"  hi  ", "hi"},
      {"\t\r\n\v\f hi \n", "hi"},
      {"\xc2\x85" "hi" "\xc2\xa0", "hi"},          // U+0085, U+00A0
      {"\xe3\x80\x80" "a b" "\xe2\x80\xa8", "a b"},  // U+3000, U+2028
      {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},      // U+200B is not white space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(Text, DebugFormsEscapeAndTellAbsenceFromPresence) {
  EXPECT_EQ(debug_quote("a\"b\\c\nd\re\tf"), R"("a\"b\\c\nd\re\tf")");
  // The explicit length is needed because the text starts with a null byte, where a plain literal
  // would end.
  EXPECT_EQ(debug_quote(std::string("\0\x01\x7f", 3)), R"("\0\u{1}\u{7f}")");
  EXPECT_EQ(debug_quote("B\xc3\xbcro"), "\"B\xc3\xbcro\"");
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional(std::string("/dev/video10")), "Some(\"/dev/video10\")");
}

TEST(Text, EscapeControlsLeavesNoControlCharacter) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"Evil\nSESSION null\r\nPIN 1", R"(Evil\nSESSION null\r\nPIN 1)"},
      {std::string("\0\x01\x1b[2J\x1f\x7f", 8), R"(\u0000\u0001\u001b[2J\u001f\u007f)"},
      {"tab\there", R"(tab\there)"},
      // Printable text, backslashes and UTF-8 (invalid bytes too) stay.
      {"C:\\n \"x\" B\xc3\xbcro \xff", "C:\\n \"x\" B\xc3\xbcro \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

TEST(Text, Utf8Validation) {
  for (const char* ok : {"", "abc", "\xc3\xbc", "\xf0\x9f\x98\x80", "\xef\xbf\xbf"}) EXPECT_TRUE(is_valid_utf8(ok)) << ok;
  // In order: a byte never used, a cut-off sequence, an overlong slash, the surrogate U+D800,
  // U+110000 past the last code point, and a stray continuation byte.
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace merovane
