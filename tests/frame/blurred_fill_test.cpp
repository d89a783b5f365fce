#include "frame/blurred_fill.h"

#include <gtest/gtest.h>

#include <vector>

#include "frame/scale.h"
#include "frame_testing.h"

namespace merovane {
namespace {

using testing::flat_frame;
using testing::luma_at;
using testing::random_frame;
using Bytes = std::vector<std::uint8_t>;

TEST(BoxBlurPlane, EdgesUseFewerTapsAndDivisionsRoundDown) {
  Bytes row{0, 3, 9};  // (0+3)/2, (0+3+9)/3, (3+9)/2
  box_blur_plane(row, 3, 1, 1);
  EXPECT_EQ(row, (Bytes{1, 4, 6}));
  Bytes column{0, 3, 9};  // one column: the horizontal step keeps each sample
  box_blur_plane(column, 1, 3, 1);
  EXPECT_EQ(column, (Bytes{1, 4, 6}));
  Bytes two{1, 2};  // 1.5 rounds down to 1 both times: repeated passes darken
  box_blur_plane(two, 2, 1, 2);
  EXPECT_EQ(two, (Bytes{1, 1}));
}

TEST(BoxBlurPlane, ConstantPlaneStaysConstantAndShortPlaneIsLeftAlone) {
  Bytes flat(7 * 5, 200);
  box_blur_plane(flat, 7, 5, 6);
  EXPECT_EQ(flat, Bytes(7 * 5, 200));
  Bytes short_plane{0, 90, 0, 90, 0};
  box_blur_plane(short_plane, 3, 2, 1);
  EXPECT_EQ(short_plane, (Bytes{0, 90, 0, 90, 0}));
}

TEST(ResizePlaneBilinear, PixelCentresAtHalfRepeatTheEdges) {
  const Bytes two{0, 100};
  Bytes wide(4);
  resize_plane_bilinear(two, 2, 1, wide, 4, 1);
  EXPECT_EQ(wide, (Bytes{0, 25, 75, 100}));
  Bytes tall(4);
  resize_plane_bilinear(two, 1, 2, tall, 1, 4);
  EXPECT_EQ(tall, (Bytes{0, 25, 75, 100}));
  const Bytes square{0, 100, 100, 200};
  Bytes big(16);
  resize_plane_bilinear(square, 2, 2, big, 4, 4);
  EXPECT_EQ(big[0], 0);
  // (1, 1) samples at 0.25, 0.25: top 25, bottom 125, 125 * 0.25 + 25 * 0.75 + 0.5
  EXPECT_EQ(big[5], 50);
  EXPECT_EQ(big[15], 200);
}

TEST(FrameFitBlurred, SourceOfTheTargetShapeIsOnlyScaled) {
  const Frame src = random_frame(1280, 720);
  EXPECT_EQ(frame_fit_blurred(src, 1920, 1080).data, frame_scale(src, 1920, 1080).data);
}

struct DarkenCase {
  std::uint8_t luma;
  std::uint8_t background;
};

class FrameFitBlurredDarkenTest : public ::testing::TestWithParam<DarkenCase> {};

// A flat portrait screen: blur and enlargement keep the colour, so what is
// left of the background shows the darkening alone.
TEST_P(FrameFitBlurredDarkenTest, PortraitScreenSitsCentredOverDarkenedBackground) {
  const auto [luma, background] = GetParam();
  const Frame out = frame_fit_blurred(flat_frame(1080, 2400, luma, 90, 170), 2400, 1350);
  ASSERT_EQ(out.width, 2400u);
  ASSERT_EQ(out.height, 1350u);
  // s = 0.5625: 607 columns, 606 after rounding, at x = 896 (chroma 448).
  for (std::size_t y : {std::size_t{0}, std::size_t{700}, std::size_t{1349}}) {
    for (std::size_t x : {0u, 895u, 1502u, 2399u}) EXPECT_EQ(luma_at(out, x, y), background);
    for (std::size_t x : {896u, 1200u, 1501u}) EXPECT_EQ(luma_at(out, x, y), luma);
  }
  for (std::uint8_t u : out.u()) ASSERT_EQ(u, 90);
  for (std::uint8_t v : out.v()) ASSERT_EQ(v, 170);
}

INSTANTIATE_TEST_SUITE_P(Levels, FrameFitBlurredDarkenTest,
                         ::testing::Values(DarkenCase{16, 16}, DarkenCase{235, 136},
                                           DarkenCase{255, 147}, DarkenCase{0, 16}));

TEST(FrameFitBlurred, ForegroundIsTheNearestScaledSource) {
  const Frame src = random_frame(1080, 2400);
  const Frame out = frame_fit_blurred(src, 2400, 1350);
  const Frame fg = frame_scale(src, 606, 1350);
  for (std::size_t y = 0; y < 1350; ++y)
    for (std::size_t x = 0; x < 606; ++x)
      ASSERT_EQ(luma_at(out, 896 + x, y), luma_at(fg, x, y)) << x << "," << y;
  for (std::size_t y = 0; y < 675; ++y)
    for (std::size_t x = 0; x < 303; ++x) {
      ASSERT_EQ(out.u()[y * 1200 + 448 + x], fg.u()[y * 303 + x]);
      ASSERT_EQ(out.v()[y * 1200 + 448 + x], fg.v()[y * 303 + x]);
    }
}

TEST(FrameFitBlurred, WideSourceGetsBackgroundAboveAndBelow) {
  const Frame out = frame_fit_blurred(flat_frame(2560, 1080, 235, 128, 128), 1280, 720);
  // s = 0.5: 1280 x 540 at y = 90.
  EXPECT_EQ(luma_at(out, 640, 89), 136);
  EXPECT_EQ(luma_at(out, 640, 90), 235);
  EXPECT_EQ(luma_at(out, 640, 629), 235);
  EXPECT_EQ(luma_at(out, 640, 630), 136);
}

TEST(FrameFitBlurred, TinyTargetsAndBrokenSources) {
  EXPECT_TRUE(frame_fit_blurred(random_frame(64, 48), 1, 720).data.empty());
  const Frame small = frame_fit_blurred(random_frame(64, 48), 4, 2);
  EXPECT_EQ(small.width, 4u);
  EXPECT_TRUE(frame_valid(small));
  EXPECT_EQ(frame_fit_blurred(Frame{FrameBytes(5), 64, 48}, 32, 18).data, black_frame(32, 18).data);
}

}  // namespace
}  // namespace merovane
