/*
 * Checks the drawn placeholder in two ways: single pixels on lines from the centre fix the edges
 * of ring and dot, and pixel counts over the whole plane show that nothing else was drawn.
 */
#include "frame/placeholder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "frame_testing.h"

namespace merovane {
namespace {

using testing::luma_at;

TEST(PlaceholderFrame, RingAndDotAroundTheCentre) {
  const Frame f = placeholder_frame(1280, 720);
  ASSERT_EQ(f.width, 1280u);
  ASSERT_EQ(f.height, 720u);
  // r = 86.4, ring between 76.032 and 96.768, dot below 30.24, centre (640, 360).
  struct Sample {
    std::size_t offset;
    std::uint8_t luma;
  };
  // The offsets come in pairs on either side of an edge: 30 and 31 for the dot, 76 and 77 for the
  // inside of the ring, 96 and 97 for its outside.
  for (const Sample s : {Sample{0, 110}, Sample{30, 110}, Sample{31, 28}, Sample{76, 28},
                         Sample{77, 150}, Sample{96, 150}, Sample{97, 28}, Sample{300, 28}}) {
    EXPECT_EQ(luma_at(f, 640 + s.offset, 360), s.luma) << "right " << s.offset;
    EXPECT_EQ(luma_at(f, 640 - s.offset, 360), s.luma) << "left " << s.offset;
    EXPECT_EQ(luma_at(f, 640, 360 + s.offset), s.luma) << "down " << s.offset;
  }
  EXPECT_EQ(luma_at(f, 0, 0), 28);
  EXPECT_EQ(luma_at(f, 1279, 719), 28);
  EXPECT_TRUE(std::all_of(f.u().begin(), f.u().end(), [](std::uint8_t u) { return u == 136; }));
  EXPECT_TRUE(std::all_of(f.v().begin(), f.v().end(), [](std::uint8_t v) { return v == 124; }));
}

TEST(PlaceholderFrame, OnlyTheRingAndDotDifferFromTheFill) {
  const Frame f = placeholder_frame(640, 480);
  // Pixels are counted whole while the formulas give exact areas, about 5003 for the ring and 1277
  // for the dot, so the counts need a tolerance.
  const auto count = [&](std::uint8_t v) { return std::count(f.y().begin(), f.y().end(), v); };
  // Annulus area 2 * pi * r * 2t and disc pi * d^2, r = 57.6.
  EXPECT_NEAR(static_cast<double>(count(150)), 2 * 3.14159 * 57.6 * 2 * 6.912, 150);
  EXPECT_NEAR(static_cast<double>(count(110)), 3.14159 * 20.16 * 20.16, 60);
  // The three counts add up to the full plane, so no fourth luma value, such as a blended edge,
  // can occur.
  EXPECT_EQ(count(28) + count(150) + count(110), 640 * 480);
}

TEST(PlaceholderFrame, SizesRoundDownAndBelowTwoAreEmpty) {
  EXPECT_EQ(placeholder_frame(1281, 721).data, placeholder_frame(1280, 720).data);
  for (const Frame& f : {placeholder_frame(1, 720), placeholder_frame(640, 0)}) {
    EXPECT_TRUE(f.data.empty());
    EXPECT_EQ(f.width * f.height, 0u);
  }
}

}  // namespace
}  // namespace merovane
