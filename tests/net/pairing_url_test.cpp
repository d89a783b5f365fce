/*
 * Compares the percent encoding and the finished pairing link with exact strings, including empty
 * input.
 */
#include "net/pairing_url.h"

#include <gtest/gtest.h>

namespace merovane {
namespace {

TEST(PairingUrl, NameIsPercentEncodedBytewise) {
  struct Case {
    const char* name;
    const char* encoded;
  };
  // Escapes are made per byte, so the two-byte letter in the second row gives two of them.
  const Case cases[] = {
      {"My PC", "My%20PC"},
      {"\xc3\xbc", "%C3%BC"},
      {"a~b_c.d-e", "a~b_c.d-e"},
      {"a&b=c?d/e%", "a%26b%3Dc%3Fd%2Fe%25"},
      {"\n", "%0A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.name), c.encoded) << c.name;
}

TEST(PairingUrl, FillsAddressesPortPinAndName) {
  // The pin is passed as text, which keeps its leading zero.
  EXPECT_EQ(build_qr_payload({0xC0A80114, 0x0A000005}, 47321, "012345", "My PC"),
            "merovane://connect?h=192.168.1.20,10.0.0.5&p=47321&k=012345&n=My%20PC");
  EXPECT_EQ(build_qr_payload({}, 0, "000000", ""), "merovane://connect?h=&p=0&k=000000&n=");
}

}  // namespace
}  // namespace merovane
