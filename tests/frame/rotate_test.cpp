/*
 * Tests turning and mirroring against two separate references: a plain loop that applies the rule
 * to each output sample, and libyuv. The loop covers planes of any size, including odd ones, with
 * every mix of turn, mirror and flip, while libyuv covers whole frames at real picture sizes. The
 * remaining tests look at what frame_rotate adds: when the buffer is reused or copied, the size of
 * the result, and what an invalid frame gives.
 */
#include "frame/rotate.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "frame_testing.h"
#include "libyuv_reference.h"

namespace merovane {
namespace {

using testing::random_frame;

// The turn written out per output sample.
std::vector<std::uint8_t> reference_transform(const std::vector<std::uint8_t>& src, std::size_t sw,
                                              std::size_t sh, std::uint32_t rot, bool mirror,
                                              bool flip) {
  // Turns are taken modulo 360, and one that is not a multiple of 90 fits no branch below, so the
  // picture is only mirrored or flipped.
  const std::uint32_t r = rot % 360;
  const bool quarter = r == 90 || r == 270;
  const std::size_t W = quarter ? sh : sw;
  const std::size_t H = quarter ? sw : sh;
  std::vector<std::uint8_t> out(W * H);
  for (std::size_t y = 0; y < H; ++y)
    for (std::size_t x = 0; x < W; ++x) {
      // Mirror and flip act on output positions, so they apply to the picture after it has been
      // turned.
      const std::size_t xp = mirror ? W - 1 - x : x;
      const std::size_t yp = flip ? H - 1 - y : y;
      std::size_t sx = xp, sy = yp;
      // A clockwise quarter turn: with a 37 x 23 source, output (0, 0) reads (0, 22), so the
      // bottom left corner moves to the top left.
      if (r == 90) {
        sx = yp;
        sy = sh - 1 - xp;
      } else if (r == 180) {
        sx = sw - 1 - xp;
        sy = sh - 1 - yp;
      } else if (r == 270) {
        // The opposite turn: output (0, 0) reads (36, 0) of that source, its top right corner.
        sx = sw - 1 - yp;
        sy = xp;
      }
      out[y * W + x] = src[sy * sw + sx];
    }
  return out;
}

using TransformCase = std::tuple<std::pair<std::size_t, std::size_t>, std::uint32_t, bool, bool>;

class TransformPlaneTest : public ::testing::TestWithParam<TransformCase> {};

// Sizes cover whole 16x16 blocks, partial tiles and chunks, and planes too
// small for a single block.
TEST_P(TransformPlaneTest, MatchesTheSampleRule) {
  const auto [size, rot, mirror, flip] = GetParam();
  const auto [sw, sh] = size;
  // Frames need even sides but the planes here may be odd, so a frame of twice the size supplies
  // the noise and its first sw * sh bytes are used.
  const Frame noise = random_frame(sw * 2, sh * 2);
  const std::vector<std::uint8_t> src(noise.data.begin(),
                                      noise.data.begin() + static_cast<std::ptrdiff_t>(sw * sh));
  // A turn keeps the sample count, so one size fits both shapes.
  std::vector<std::uint8_t> out(sw * sh, 0xEE);
  transform_plane(src, sw, sh, out, rot, mirror, flip);
  EXPECT_EQ(out, reference_transform(src, sw, sh, rot, mirror, flip));
}

// 450 must act as 90 and 720 + 270 as 270, while 45 must not turn at all.
INSTANTIATE_TEST_SUITE_P(
    All, TransformPlaneTest,
    ::testing::Combine(::testing::Values(std::pair<std::size_t, std::size_t>{37, 23},
                                         std::pair<std::size_t, std::size_t>{64, 48},
                                         std::pair<std::size_t, std::size_t>{100, 70},
                                         std::pair<std::size_t, std::size_t>{5, 3}),
                       ::testing::Values(0u, 90u, 180u, 270u, 45u, 450u, 720u + 270u),
                       ::testing::Bool(), ::testing::Bool()));

// A 4 x 4 plane needs 16 bytes. First the source and then the output is one byte short, and the
// fill value must survive in both cases.
TEST(TransformPlane, ShortPlanesWriteNothing) {
  std::vector<std::uint8_t> src(15, 1);
  std::vector<std::uint8_t> out(16, 0xEE);
  transform_plane(src, 4, 4, out, 90, false, false);
  EXPECT_EQ(out, std::vector<std::uint8_t>(16, 0xEE));
  src.push_back(1);
  out.pop_back();
  transform_plane(src, 4, 4, out, 180, false, false);
  EXPECT_EQ(out, std::vector<std::uint8_t>(15, 0xEE));
}

struct LibyuvCase {
  std::size_t w, h;
};

class RotateVsLibyuvTest : public ::testing::TestWithParam<LibyuvCase> {};

TEST_P(RotateVsLibyuvTest, TurnsAndMirrorMatchLibyuv) {
  const auto [w, h] = GetParam();
  const Frame src = random_frame(w, h, static_cast<std::uint32_t>(w * h));
  EXPECT_EQ(frame_transform(src, 90, false, false).data,
            testing::libyuv_rotate(src, libyuv::kRotate90).data);
  EXPECT_EQ(frame_transform(src, 180, false, false).data,
            testing::libyuv_rotate(src, libyuv::kRotate180).data);
  EXPECT_EQ(frame_transform(src, 270, false, false).data,
            testing::libyuv_rotate(src, libyuv::kRotate270).data);
  EXPECT_EQ(frame_transform(src, 0, true, false).data, testing::libyuv_mirror(src).data);
}

// 102 x 66 has chroma planes of 51 x 33, odd in both directions, and 2 x 2 has chroma of a single
// sample.
INSTANTIATE_TEST_SUITE_P(Sizes, RotateVsLibyuvTest,
                         ::testing::Values(LibyuvCase{1920, 1080}, LibyuvCase{1280, 720},
                                           LibyuvCase{102, 66}, LibyuvCase{2, 2}));

TEST(FrameRotate, TurnsComposeToIdentity) {
  const Frame src = random_frame(1920, 1080);
  Frame f = src;
  for (int i = 0; i < 4; ++i) f = frame_rotate(std::move(f), 90, false, false);
  EXPECT_EQ(f.data, src.data);
  EXPECT_EQ(frame_rotate(frame_rotate(src, 90, false, false), 270, false, false).data, src.data);
  EXPECT_EQ(frame_rotate(frame_rotate(src, 0, true, false), 0, true, false).data, src.data);
  // Mirror and flip together equal a half turn, so each call turns by 90 + 180 = 270, and two of
  // them make 540, which is 180.
  EXPECT_EQ(frame_rotate(frame_rotate(src, 90, true, true), 90, true, true).data,
            frame_rotate(src, 180, false, false).data);
}

TEST(FrameRotate, NothingToDoHandsBackTheSameBuffer) {
  Frame src = random_frame(64, 48);
  // The address is taken before the move, since src may no longer hold the buffer afterwards.
  const std::uint8_t* before = src.data.data();
  const Frame same = frame_rotate(std::move(src), 360, false, false);
  EXPECT_EQ(same.data.data(), before);
}

TEST(FrameRotate, QuarterTurnsExchangeWidthAndHeight) {
  struct Case {
    std::uint32_t rotation;
    std::size_t w, h;
  };
  for (const Case c : {Case{90, 720, 1280}, Case{270, 720, 1280}, Case{450, 720, 1280},
                       Case{180, 1280, 720}, Case{45, 1280, 720}}) {
    const Frame out = frame_rotate(make_frame(1280, 720), c.rotation, false, false);
    EXPECT_EQ(out.width, c.w) << c.rotation;
    EXPECT_EQ(out.height, c.h) << c.rotation;
  }
}

TEST(FrameRotate, NonQuarterRotationOnlyMirrorsAndStillCopies) {
  const Frame src = random_frame(64, 48);
  EXPECT_EQ(frame_rotate(src, 45, true, false).data, frame_rotate(src, 0, true, false).data);
  // The source is passed as an lvalue and must stay intact, so even with nothing to do the result
  // needs its own buffer.
  const Frame copy = frame_rotate(src, 45, false, false);
  EXPECT_EQ(copy.data, src.data);
  EXPECT_NE(copy.data.data(), src.data.data());
}

TEST(FrameRotate, InvalidFrameGivesBlackOfTheTurnedSize) {
  // Seven bytes cannot hold 64 x 48. The black result still has its sides exchanged, so callers
  // get the shape they asked for.
  const Frame broken{FrameBytes(7), 64, 48};
  const Frame out = frame_rotate(broken, 90, false, false);
  EXPECT_EQ(out.width, 48u);
  EXPECT_EQ(out.height, 64u);
  EXPECT_EQ(out.data, black_frame(48, 64).data);
}

}  // namespace
}  // namespace merovane
