#include "base/big_endian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace merovane {
namespace {

// Fixed bytes, so that a writer and a reader that were both wrong in the same
// way (the phone simulator uses these too) cannot agree with each other.
TEST(BigEndian, NumbersGoMostSignificantByteFirst) {
  struct Case32 {
    std::uint32_t value;
    std::array<std::uint8_t, 4> bytes;
  };
  for (const Case32& c : {Case32{0, {0, 0, 0, 0}}, Case32{0x01020304u, {1, 2, 3, 4}},
                          Case32{0x80000001u, {0x80, 0, 0, 1}}, Case32{0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}}}) {
    std::array<std::uint8_t, 4> out{};
    store_be32(out.data(), c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(load_be32(c.bytes.data()), c.value);
  }
  struct Case64 {
    std::uint64_t value;
    std::array<std::uint8_t, 8> bytes;
  };
  for (const Case64& c : {Case64{0x0102030405060708u, {1, 2, 3, 4, 5, 6, 7, 8}},
                          Case64{0x8000000000000000u, {0x80, 0, 0, 0, 0, 0, 0, 0}},
                          Case64{0xFFu, {0, 0, 0, 0, 0, 0, 0, 0xFF}}}) {
    std::array<std::uint8_t, 8> out{};
    store_be64(out.data(), c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(load_be64(c.bytes.data()), c.value);
  }
}

TEST(BigEndian, StoresTouchOnlyTheirOwnBytes) {
  std::array<std::uint8_t, 6> buf{};
  buf.fill(0xAA);
  store_be32(buf.data() + 1, 0);
  EXPECT_EQ(buf, (std::array<std::uint8_t, 6>{0xAA, 0, 0, 0, 0, 0xAA}));
}

}  // namespace
}  // namespace merovane
