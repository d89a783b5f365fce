/*
 * Checks the fit that places a scaled source over a blurred, darkened and enlarged copy of itself,
 * along with the blur and bilinear resize it is built from. Small planes with hand-worked results
 * pin down the rounding; random frames are then compared with a reference formula or with the same
 * steps composed from public functions. Luma and chroma are checked separately, since chroma has
 * half the width and height and is not darkened.
 */
#include "frame/blurred_fill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "frame/fit.h"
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
  // Edge sums are divided by the number of samples really used, so 200 stays 200 through all six
  // passes. Dividing by three at the borders would darken them.
  Bytes flat(7 * 5, 200);
  box_blur_plane(flat, 7, 5, 6);
  EXPECT_EQ(flat, Bytes(7 * 5, 200));
  // Five bytes cannot fill a 3 x 2 plane, so the call must leave the buffer untouched.
  Bytes short_plane{0, 90, 0, 90, 0};
  box_blur_plane(short_plane, 3, 2, 1);
  EXPECT_EQ(short_plane, (Bytes{0, 90, 0, 90, 0}));
}

TEST(ResizePlaneBilinear, PixelCentresAtHalfRepeatTheEdges) {
  const Bytes two{0, 100};
  Bytes wide(4);
  // The four output centres fall at -0.25, 0.25, 0.75 and 1.25 in the source. Clamped to 0..1,
  // they give 0, 25, 75 and 100.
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

// The bilinear rule written out per sample, in 32-bit floats.
Bytes reference_bilinear(const Bytes& src, std::size_t sw, std::size_t sh, std::size_t dw,
                         std::size_t dh) {
  const auto tap = [](std::size_t i, std::size_t s, std::size_t d, std::size_t& i0,
                      std::size_t& i1) {
    // The results are compared byte for byte, so the order of these float operations matters:
    // another order may round differently.
    float f = (static_cast<float>(i) + 0.5f) * static_cast<float>(s) / static_cast<float>(d) - 0.5f;
    f = std::clamp(f, 0.0f, static_cast<float>(s - 1));
    // The clamp has made f non-negative, so the cast rounds down. At the far edge i1 equals i0,
    // which repeats the last sample instead of reading past it.
    i0 = static_cast<std::size_t>(f);
    i1 = std::min(i0 + 1, s - 1);
    return f - static_cast<float>(i0);
  };
  Bytes out(dw * dh);
  for (std::size_t j = 0; j < dh; ++j)
    for (std::size_t i = 0; i < dw; ++i) {
      std::size_t x0, x1, y0, y1;
      const float tx = tap(i, sw, dw, x0, x1);
      const float ty = tap(j, sh, dh, y0, y1);
      const auto p = [&](std::size_t x, std::size_t y) {
        return static_cast<float>(src[y * sw + x]);
      };
      const float top = p(x0, y0) * (1.0f - tx) + p(x1, y0) * tx;
      const float bottom = p(x0, y1) * (1.0f - tx) + p(x1, y1) * tx;
      // Adding 0.5 before the cast rounds to the nearest value, and the clamp keeps the result
      // within a byte.
      out[j * dw + i] = static_cast<std::uint8_t>(
          std::clamp(bottom * ty + top * (1.0f - ty) + 0.5f, 0.0f, 255.0f));
    }
  return out;
}

TEST(ResizePlaneBilinear, MatchesTheSampleRuleOnNoise) {
  struct Case {
    std::size_t sw, sh, dw, dh;
  };
  for (const Case c :
       {Case{60, 32, 2400, 20}, Case{7, 5, 53, 37}, Case{30, 16, 960, 540}, Case{40, 40, 17, 9}}) {
    // Only the first sw * sh luma bytes are used, as a plane of their own; the doubled width makes
    // sure there are enough.
    const Frame noise = random_frame(c.sw * 2, c.sh);
    const Bytes src(noise.data.begin(),
                    noise.data.begin() + static_cast<std::ptrdiff_t>(c.sw * c.sh));
    Bytes out(c.dw * c.dh);
    resize_plane_bilinear(src, c.sw, c.sh, out, c.dw, c.dh);
    EXPECT_EQ(out, reference_bilinear(src, c.sw, c.sh, c.dw, c.dh)) << c.sw << "x" << c.sh;
  }
}

TEST(FrameFitBlurred, SourceOfTheTargetShapeIsOnlyScaled) {
  // Both sizes are 16:9, so the foreground covers the whole target and no background may show in
  // any plane.
  const Frame src = random_frame(1280, 720);
  EXPECT_EQ(frame_fit_blurred(src, 1920, 1080).data, frame_scale(src, 1920, 1080).data);
}

// A source luma and the value it takes in the background. The part above 16 shrinks to 11/20,
// rounded down: 235 gives 11 * 219 / 20 = 120, plus 16 is 136.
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
    // The columns lie on both sides of each edge: the foreground starts at 896 and, being 606
    // wide, ends before 1502.
    for (std::size_t x : {0u, 895u, 1502u, 2399u}) EXPECT_EQ(luma_at(out, x, y), background);
    for (std::size_t x : {896u, 1200u, 1501u}) EXPECT_EQ(luma_at(out, x, y), luma);
  }
  for (std::uint8_t u : out.u()) ASSERT_EQ(u, 90);
  for (std::uint8_t v : out.v()) ASSERT_EQ(v, 170);
}

// Luma 16 is the fixed point and 0 is raised to it, while 235 and 255 show the scaling at the
// bright end.
INSTANTIATE_TEST_SUITE_P(Levels, FrameFitBlurredDarkenTest,
                         ::testing::Values(DarkenCase{16, 16}, DarkenCase{235, 136},
                                           DarkenCase{255, 147}, DarkenCase{0, 16}));

TEST(FrameFitBlurred, ForegroundIsTheNearestScaledSource) {
  const Frame src = random_frame(1080, 2400);
  // Centring gives (2400 - 606) / 2 = 897, but the foreground starts at the even column 896, so
  // that chroma starts at the whole column 448.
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

// The background built step by step from the public pieces: a cover crop to
// 1/40 of the output, 3 blur passes on luma and 2 on chroma, the darkening,
// and the bilinear enlargement.
TEST(FrameFitBlurred, BackgroundIsTheBlurredDarkenedCoverEnlarged) {
  const Frame src = random_frame(720, 1280);
  const Frame out = frame_fit_blurred(src, 1280, 720);
  // 1280 x 720 divided by 40 is 32 x 18, which makes the chroma planes 16 x 9.
  Frame bg = frame_cover(src, 32, 18);
  box_blur_plane(bg.y(), 32, 18, 3);
  box_blur_plane(bg.u(), 16, 9, 2);
  box_blur_plane(bg.v(), 16, 9, 2);
  // Darkening comes after the blur and before the enlargement; both round, so another order could
  // change bytes. The min keeps luma below 16 from going negative: it ends up at 16.
  for (auto& y : bg.y()) y = static_cast<std::uint8_t>(11 * (y - std::min<int>(y, 16)) / 20 + 16);
  Frame expected = make_frame(1280, 720);
  resize_plane_bilinear(bg.y(), 32, 18, expected.y(), 1280, 720);
  resize_plane_bilinear(bg.u(), 16, 9, expected.u(), 640, 360);
  resize_plane_bilinear(bg.v(), 16, 9, expected.v(), 640, 360);
  // The foreground is 404 x 720 at x = 438 (chroma 219, 202 wide).
  for (std::size_t y = 0; y < 720; ++y)
    for (std::size_t x = 0; x < 1280; ++x)
      if (x < 438 || x >= 842) {
        ASSERT_EQ(luma_at(out, x, y), luma_at(expected, x, y)) << x << "," << y;
      }
  for (std::size_t y = 0; y < 360; ++y)
    for (std::size_t x = 0; x < 640; ++x)
      if (x < 219 || x >= 421) {
        ASSERT_EQ(out.u()[y * 640 + x], expected.u()[y * 640 + x]) << x << "," << y;
        ASSERT_EQ(out.v()[y * 640 + x], expected.v()[y * 640 + x]) << x << "," << y;
      }
}

TEST(FrameFitBlurred, WideSourceGetsBackgroundAboveAndBelow) {
  // The rows come in pairs around the edges: 90 + 540 = 630 is the first row below the picture.
  // Background luma is 136, from 235 by the darkening rule.
  const Frame out = frame_fit_blurred(flat_frame(2560, 1080, 235, 128, 128), 1280, 720);
  // s = 0.5: 1280 x 540 at y = 90.
  EXPECT_EQ(luma_at(out, 640, 89), 136);
  EXPECT_EQ(luma_at(out, 640, 90), 235);
  EXPECT_EQ(luma_at(out, 640, 629), 235);
  EXPECT_EQ(luma_at(out, 640, 630), 136);
}

TEST(FrameFitBlurred, TinyTargetsAndBrokenSources) {
  EXPECT_TRUE(frame_fit_blurred(random_frame(64, 48), 1, 720).data.empty());
  // A fortieth of 4 x 2 is less than one pixel, yet the result must still be a valid frame.
  const Frame small = frame_fit_blurred(random_frame(64, 48), 4, 2);
  EXPECT_EQ(small.width, 4u);
  EXPECT_TRUE(frame_valid(small));
  // Five bytes cannot hold a 64 x 48 frame. The answer is a black frame of the target size,
  // whereas the one-pixel-wide target above gives an empty one.
  EXPECT_EQ(frame_fit_blurred(Frame{FrameBytes(5), 64, 48}, 32, 18).data, black_frame(32, 18).data);
}

}  // namespace
}  // namespace merovane
