/*
 * Checks frame_fit_bars and frame_cover by building the expected picture from frame_scale and
 * frame_crop, so scaling itself is taken as given and what is tested is placement, bar colour and
 * the choice of crop. Sources are seeded noise, which makes a picture shifted by one sample fail.
 * The bar tests go through expect_fitted, which compares the picture area row by row and then the
 * margins around it. The cover tests run from a table that pairs each source and target size with
 * the crop it must lead to.
 */
#include "frame/fit.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "frame/scale.h"
#include "frame_testing.h"

namespace merovane {
namespace {

using testing::random_frame;

// Here b is packed without padding, so its row length is also its stride, while a is the larger
// plane and the window starts a_x samples into row a_row. Nothing is bounds-checked: the window
// must lie inside a.
bool rows_equal(std::span<const std::uint8_t> a, std::size_t a_row, std::size_t a_x,
                std::size_t a_stride, std::span<const std::uint8_t> b, std::size_t b_row,
                std::size_t width) {
  return std::equal(b.begin() + static_cast<std::ptrdiff_t>(b_row * width),
                    b.begin() + static_cast<std::ptrdiff_t>((b_row + 1) * width),
                    a.begin() + static_cast<std::ptrdiff_t>(a_row * a_stride + a_x));
}

// The ranges are half-open and an empty one gives true, so a side that has no bar passes without a
// special case.
bool all_of_value(std::span<const std::uint8_t> plane, std::size_t stride, std::size_t x0,
                  std::size_t x1, std::size_t y0, std::size_t y1, std::uint8_t value) {
  for (std::size_t y = y0; y < y1; ++y)
    for (std::size_t x = x0; x < x1; ++x)
      if (plane[y * stride + x] != value) return false;
  return true;
}

// Checks a fitted picture at (x, y) of fw x fh (luma) against the source
// scaled on its own, and the bars around it against black.
void expect_fitted(const Frame& out, const Frame& src, std::size_t x, std::size_t y, std::size_t fw,
                   std::size_t fh) {
  const Frame scaled = frame_scale(src, fw, fh);
  for (std::size_t r = 0; r < fh; ++r)
    ASSERT_TRUE(rows_equal(out.y(), y + r, x, out.width, scaled.y(), r, fw)) << "luma row " << r;
  for (std::size_t r = 0; r < fh / 2; ++r) {
    // Chroma planes have half the size in both directions, so every offset is halved too. That is
    // exact only because x, y, fw and fh are even.
    ASSERT_TRUE(rows_equal(out.u(), y / 2 + r, x / 2, out.width / 2, scaled.u(), r, fw / 2));
    ASSERT_TRUE(rows_equal(out.v(), y / 2 + r, x / 2, out.width / 2, scaled.v(), r, fw / 2));
  }
  const std::size_t W = out.width, H = out.height;
  // The four margins overlap in the corners, which is harmless. Black is luma 16 with both chroma
  // planes at 128, not zero bytes.
  EXPECT_TRUE(all_of_value(out.y(), W, 0, W, 0, y, 16));
  EXPECT_TRUE(all_of_value(out.y(), W, 0, W, y + fh, H, 16));
  EXPECT_TRUE(all_of_value(out.y(), W, 0, x, 0, H, 16));
  EXPECT_TRUE(all_of_value(out.y(), W, x + fw, W, 0, H, 16));
  for (auto plane : {out.u(), out.v()}) {
    EXPECT_TRUE(all_of_value(plane, W / 2, 0, W / 2, 0, y / 2, 128));
    EXPECT_TRUE(all_of_value(plane, W / 2, 0, W / 2, (y + fh) / 2, H / 2, 128));
    EXPECT_TRUE(all_of_value(plane, W / 2, 0, x / 2, 0, H / 2, 128));
    EXPECT_TRUE(all_of_value(plane, W / 2, (x + fw) / 2, W / 2, 0, H / 2, 128));
  }
}

TEST(FrameFitBars, LandscapeIntoFourByThreeHasBarsAboveAndBelow) {
  const Frame src = random_frame(1280, 720);
  const Frame out = frame_fit_bars(src, 640, 480);
  // The size is asserted first because expect_fitted takes its stride from out.width and indexes
  // the planes without checks.
  ASSERT_EQ(out.width, 640u);
  ASSERT_EQ(out.height, 480u);
  // The smaller of 640/1280 and 480/720 is 0.5, giving 640 x 360, and (480 - 360) / 2 leaves 60
  // rows above.
  expect_fitted(out, src, 0, 60, 640, 360);
}

TEST(FrameFitBars, PortraitIntoLandscapeHasBarsLeftAndRight) {
  const Frame src = random_frame(720, 1280);
  // s = 0.5625: 405 columns, 404 after rounding, at x = 438.
  expect_fitted(frame_fit_bars(src, 1280, 720), src, 438, 0, 404, 720);
}

TEST(FrameFitBars, SameSizeCopiesAndSameShapeFillsTheTarget) {
  const Frame src = random_frame(1280, 720);
  EXPECT_EQ(frame_fit_bars(src, 1280, 720).data, src.data);
  EXPECT_EQ(frame_fit_bars(src, 1920, 1080).data, frame_scale(src, 1920, 1080).data);
}

struct CoverCase {
  std::size_t sw, sh, w, h;
  std::size_t crop_x, crop_y, crop_w, crop_h;
};

class FrameCoverTest : public ::testing::TestWithParam<CoverCase> {};

TEST_P(FrameCoverTest, CropsTheCentreToTheTargetShapeThenScales) {
  const CoverCase c = GetParam();
  const Frame src = random_frame(c.sw, c.sh);
  const Frame crop = frame_crop(src, c.crop_x, c.crop_y, c.crop_w, c.crop_h);
  // frame_crop rounds and clamps what it is asked for, so this makes sure the table's rectangle
  // was taken as written.
  ASSERT_EQ(crop.width, c.crop_w);
  ASSERT_EQ(crop.height, c.crop_h);
  EXPECT_EQ(frame_cover(src, c.w, c.h).data, frame_scale(crop, c.w, c.h).data);
}

// In the first case the target shape needs 720 * 640 / 480 = 960 columns, so (1280 - 960) / 2 =
// 160 are cut on the left. In the last, 1080 * 1080 / 1920 = 607.5 rows end as 606.
INSTANTIATE_TEST_SUITE_P(Shapes, FrameCoverTest,
                         ::testing::Values(CoverCase{1280, 720, 640, 480, 160, 0, 960, 720},
                                           // 405 rows asked at row 437, rounded to 404 from row 436
                                           CoverCase{720, 1280, 1280, 720, 0, 436, 720, 404},
                                           CoverCase{1280, 720, 640, 360, 0, 0, 1280, 720},
                                           CoverCase{1080, 1920, 1920, 1080, 0, 656, 1080, 606}));

TEST(FrameFitAndCover, TargetsBelowTwoAreEmptyAndBrokenSourcesBlack) {
  const Frame src = random_frame(64, 48);
  for (const Frame& f : {frame_fit_bars(src, 1, 40), frame_fit_bars(src, 40, 0),
                         frame_cover(src, 0, 40), frame_cover(src, 40, 1)}) {
    EXPECT_TRUE(f.data.empty());
    EXPECT_EQ(f.width * f.height, 0u);
  }
  // A 64 x 48 frame needs 64 * 48 * 3 / 2 = 4608 bytes, so 10 bytes make it invalid.
  const Frame broken{FrameBytes(10), 64, 48};
  EXPECT_EQ(frame_fit_bars(broken, 64, 48).data, black_frame(64, 48).data);
  EXPECT_EQ(frame_cover(broken, 32, 24).data, black_frame(32, 24).data);
  EXPECT_EQ(frame_cover(Frame{}, 32, 24).data, black_frame(32, 24).data);
}

}  // namespace
}  // namespace merovane
