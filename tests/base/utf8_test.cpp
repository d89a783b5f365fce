#include "base/utf8.h"

#include <gtest/gtest.h>

namespace merovane {
namespace {

constexpr const char* kR = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = kR;
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"Fehler: \xC3\xBC \xE0\xA6\xAC \xF0\x9F\x8E\xA4", "Fehler: \xC3\xBC \xE0\xA6\xAC \xF0\x9F\x8E\xA4"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\x80\x80", r + r},                      // stray continuation bytes
      {"\xE0\xA6", r},                          // truncated at the end
      {"\xE0\xA6x", r + "x"},                   // truncated before ASCII
      {"\xC0\xAF", r + r},                      // overlong '/'
      {"\xE0\x80\xAF", r + r + r},              // overlong, second byte out of range
      {"\xED\xA0\x80", r + r + r},              // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},      // above U+10FFFF
      {"\xF0\x9F\x8E", r},                      // truncated 4-byte sequence
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(TrimSpace, CutsBothEnds) {
  EXPECT_EQ(trim_space(" \t42\r\n"), "42");
  EXPECT_EQ(trim_space("a b"), "a b");
  EXPECT_EQ(trim_space(" \n "), "");
}

}  // namespace
}  // namespace merovane
