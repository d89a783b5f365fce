/*
 * Checks the nearest-neighbour scaler at three levels: the index map that picks source samples,
 * whole frames of three planes, and a single plane drawn into a rectangle of a larger buffer.
 * Frame results are compared with a plain per-sample loop, so a fast row path that picks a
 * different sample shows as a mismatch. The rectangle tests fill the destination with a marker
 * byte first, which exposes stray writes.
 */
#include "frame/scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "frame_testing.h"

namespace merovane {
namespace {

using testing::random_frame;

TEST(NearestIndexMap, RoundsDownWithoutHalfPixelOffset) {
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(nearest_index_map(1280, 640, 0, 4), (V{0, 2, 4, 6}));
  EXPECT_EQ(nearest_index_map(640, 1280, 0, 6), (V{0, 0, 1, 1, 2, 2}));
  // Position i maps to i * 1920 / 1280 rounded down: i = 3 gives 4.5, so 4, and i = 5 gives 7.5,
  // so 7.
  EXPECT_EQ(nearest_index_map(1920, 1280, 0, 6), (V{0, 1, 3, 4, 6, 7}));
  // The last two arguments are a half-open range of destination positions: 1 and 2 give 10 / 3 = 3
  // and 20 / 3 = 6.
  EXPECT_EQ(nearest_index_map(10, 3, 1, 3), (V{3, 6}));
  // Positions past the destination length stay on the last source sample.
  EXPECT_EQ(nearest_index_map(4, 2, 0, 4), (V{0, 2, 3, 3}));
  // A zero length on either side yields an empty map, even though four positions were asked for.
  EXPECT_TRUE(nearest_index_map(0, 4, 0, 4).empty());
  EXPECT_TRUE(nearest_index_map(4, 0, 0, 4).empty());
}

// The nearest-neighbour rule written out per sample.
std::vector<std::uint8_t> reference_scale(const std::uint8_t* src, std::size_t sw, std::size_t sh,
                                          std::size_t dw, std::size_t dh) {
  std::vector<std::uint8_t> out(dw * dh);
  // Multiplying before dividing keeps the fraction until the final rounding. The source must not
  // be empty, because sh - 1 and sw - 1 would wrap around at zero.
  for (std::size_t j = 0; j < dh; ++j)
    for (std::size_t i = 0; i < dw; ++i)
      out[j * dw + i] = src[std::min(j * sh / dh, sh - 1) * sw + std::min(i * sw / dw, sw - 1)];
  return out;
}

// Sizes here must be even: the test halves them for chroma and expects the output to have exactly
// the requested size.
struct ScaleCase {
  std::size_t sw, sh, dw, dh;
};

class FrameScaleTest : public ::testing::TestWithParam<ScaleCase> {};

// Sizes pick each row kernel: halving (with and without a 16-sample tail),
// same width (row copies), and general gathers up and down.
TEST_P(FrameScaleTest, EveryPlaneFollowsTheNearestRule) {
  const ScaleCase c = GetParam();
  const Frame src = random_frame(c.sw, c.sh);
  const Frame out = frame_scale(src, c.dw, c.dh);
  ASSERT_EQ(out.width, c.dw);
  ASSERT_EQ(out.height, c.dh);
  const auto y = reference_scale(src.y().data(), c.sw, c.sh, c.dw, c.dh);
  const auto u = reference_scale(src.u().data(), c.sw / 2, c.sh / 2, c.dw / 2, c.dh / 2);
  const auto v = reference_scale(src.v().data(), c.sw / 2, c.sh / 2, c.dw / 2, c.dh / 2);
  EXPECT_TRUE(std::equal(y.begin(), y.end(), out.y().begin()));
  EXPECT_TRUE(std::equal(u.begin(), u.end(), out.u().begin()));
  EXPECT_TRUE(std::equal(v.begin(), v.end(), out.v().begin()));
}

// 100 to 50 leaves tails after blocks of 16: 2 samples in luma (50 = 3 * 16 + 2) and 9 in chroma
// (25 = 16 + 9). 6x4 to 2x2 shrinks chroma to a single sample.
INSTANTIATE_TEST_SUITE_P(Sizes, FrameScaleTest,
                         ::testing::Values(ScaleCase{1920, 1080, 1280, 720},
                                           ScaleCase{1280, 720, 1920, 1080},
                                           // a phone held upright: its crop enlarged
                                           ScaleCase{1080, 608, 1920, 1080},
                                           ScaleCase{3840, 2160, 1920, 1080},
                                           ScaleCase{100, 36, 50, 18}, ScaleCase{64, 40, 64, 90},
                                           ScaleCase{6, 4, 2, 2}, ScaleCase{2, 2, 34, 6}));

TEST(FrameScale, SameSizeIsAnExactCopyAndOddTargetsRoundDown) {
  const Frame src = random_frame(64, 48);
  EXPECT_EQ(frame_scale(src, 64, 48).data, src.data);
  // 65x49 rounds down to 64x48, the source's own size, so the bytes must again be identical.
  EXPECT_EQ(frame_scale(src, 65, 49).data, src.data);
  const Frame odd = frame_scale(src, 33, 17);
  EXPECT_EQ(odd.width, 32u);
  EXPECT_EQ(odd.height, 16u);
}

TEST(FrameScale, EmptyTargetIsEmptyAndEmptySourceGivesBlack) {
  // A width of 1 rounds down to 0, which empties the frame despite the height of 40.
  const Frame none = frame_scale(random_frame(64, 48), 1, 40);
  EXPECT_EQ(none.width, 0u);
  EXPECT_TRUE(none.data.empty());
  EXPECT_EQ(frame_scale(Frame{}, 8, 4).data, black_frame(8, 4).data);
}

class ScalePlaneIntoTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kStride = 12;
  static constexpr std::size_t kRows = 8;
  std::vector<std::uint8_t> src = std::vector<std::uint8_t>(4 * 4);
  // 0xEE lies outside the source values 1 to 16, so a written byte can't pass for an untouched
  // one.
  std::vector<std::uint8_t> dst = std::vector<std::uint8_t>(kStride * kRows, 0xEE);

  void SetUp() override {
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i + 1);
  }
  // The source is declared as 4x4 whatever the real length of src, which lets a test shorten the
  // buffer beneath it.
  void place(std::size_t x, std::size_t y, std::size_t rw, std::size_t rh) {
    scale_plane_into(src, 4, 4, dst, kStride, x, y, rw, rh);
  }
  bool untouched() const {
    return std::all_of(dst.begin(), dst.end(), [](std::uint8_t b) { return b == 0xEE; });
  }
};

TEST_F(ScalePlaneIntoTest, WritesOnlyInsideTheRectangle) {
  place(3, 2, 8, 4);  // 2x enlargement at (3, 2)
  for (std::size_t j = 0; j < kRows; ++j)
    for (std::size_t i = 0; i < kStride; ++i) {
      const std::uint8_t got = dst[j * kStride + i];
      // Only the width doubles; four rows map to four. Column 6 of row 3 reads src[1 * 4 + 1],
      // which is 6.
      if (j < 2 || j >= 6 || i < 3 || i >= 11) {
        ASSERT_EQ(got, 0xEE) << i << "," << j;
      } else {
        ASSERT_EQ(got, src[(j - 2) * 4 + (i - 3) / 2]) << i << "," << j;
      }
    }
}

TEST_F(ScalePlaneIntoTest, RectangleThatDoesNotFitWritesNothing) {
  struct Placement {
    std::size_t x, y, rw, rh;
  };
  // In the last placement y + rh wraps around to 1, so a bounds check on the plain sum would
  // accept it. The buffer isn't refilled between placements, so a stray write also fails the later
  // ones.
  for (const Placement p :
       {Placement{0, 0, 0, 4}, Placement{0, 0, 4, 0}, Placement{0, 0, kStride + 1, 1},
        Placement{9, 0, 4, 1}, Placement{0, 5, 4, 4}, Placement{0, 0, 4, kRows + 1},
        Placement{0, ~std::size_t{0}, 4, 2}}) {
    place(p.x, p.y, p.rw, p.rh);
    EXPECT_TRUE(untouched()) << p.x << "," << p.y << " " << p.rw << "x" << p.rh;
  }
  // The last row needs to reach only the rectangle's right edge.
  dst.resize(kStride * (kRows - 1) + 11);
  // The buffer now holds 12 * 7 + 11 = 95 bytes, and the rectangle ends exactly there (84 + 7 +
  // 4). One output row takes source row 0, hence 1 to 4.
  place(7, 7, 4, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(dst.begin() + kStride * (kRows - 1) + 7, dst.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST_F(ScalePlaneIntoTest, SourceShorterThanItsSizeWritesNothing) {
  // With 15 bytes behind a declared 4x4 source, nothing may be written, although the rectangle
  // itself fits.
  src.pop_back();
  place(0, 0, 4, 4);
  EXPECT_TRUE(untouched());
}

}  // namespace
}  // namespace merovane
