#include "frame/output_stages.h"

#include <gtest/gtest.h>

#include <vector>

#include "frame/blurred_fill.h"
#include "frame/fit.h"
#include "frame/rotate.h"
#include "frame_testing.h"

namespace merovane {
namespace {

using testing::random_frame;

struct StageCase {
  std::size_t w, h;
  std::uint32_t rotation;
  bool mirror, flip;
  std::size_t ow, oh;
  bool whole;
};

// What the stages must reproduce: a new frame per operation.
Frame reference(const Frame& in, const StageCase& c) {
  Frame turned = frame_rotate(in, c.rotation, c.mirror, c.flip);
  if (turned.width == c.ow && turned.height == c.oh) return turned;
  return c.whole ? frame_fit_blurred(turned, c.ow, c.oh) : frame_cover(turned, c.ow, c.oh);
}

// One object fed frames whose sizes go up and down, as a phone turned, a
// camera switched or a screen shared do: a buffer kept from a larger or
// smaller frame must never show through.
TEST(OutputStages, SameBytesAsTheOperationsWhateverCameBefore) {
  const std::vector<StageCase> cases = {
      {960, 540, 90, false, false, 960, 540, false},      // upright phone
      {960, 540, 0, false, false, 960, 540, false},       // nothing to do
      {1280, 720, 270, true, false, 1280, 720, false},    // turn, mirror, cover
      {720, 1280, 0, false, false, 1280, 720, false},     // crop without a turn
      {960, 540, 90, false, true, 960, 540, false},       // smaller again
      {1000, 562, 180, true, true, 992, 558, false},      // odd crop rounding
      {1280, 720, 180, false, false, 1280, 720, false},   // half turn, no fit
      {640, 480, 0, true, false, 640, 360, false},        // mirror and crop
      {540, 1200, 0, false, false, 1200, 674, true},      // shared screen
      {1200, 540, 90, false, false, 1200, 674, true},     // shared screen turned
      {720, 540, 0, false, false, 720, 404, false},       // scale only
      {960, 540, 90, false, false, 960, 540, false},
  };
  OutputStages stages;
  std::uint32_t seed = 3;
  for (const StageCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " rot " << c.rotation << " m "
                                      << c.mirror << " f " << c.flip << " -> " << c.ow << "x"
                                      << c.oh << (c.whole ? " whole" : ""));
    const Frame in = random_frame(c.w, c.h, seed++);
    const Frame& out = stages.turn_and_fit(in, c.rotation, c.mirror, c.flip, c.ow, c.oh, c.whole);
    const Frame want = reference(in, c);
    EXPECT_EQ(out.width, want.width);
    EXPECT_EQ(out.height, want.height);
    EXPECT_TRUE(out.data == want.data);
  }
}

TEST(OutputStages, SteadySizesReuseTheirBuffers) {
  OutputStages stages;
  const Frame a = random_frame(1280, 720, 1);
  const Frame b = random_frame(1280, 720, 2);
  const std::uint8_t* first = stages.turn_and_fit(a, 90, false, false, 1280, 720, false).data.data();
  const Frame& out = stages.turn_and_fit(b, 90, false, false, 1280, 720, false);
  EXPECT_EQ(out.data.data(), first);
  EXPECT_TRUE(out.data == frame_cover(frame_rotate(b, 90, false, false), 1280, 720).data);
  // Nothing to do: the input itself.
  EXPECT_EQ(&stages.turn_and_fit(a, 0, false, false, 1280, 720, false), &a);
}

TEST(OutputStages, BrokenFramesFollowTheOperations) {
  OutputStages stages;
  Frame broken = random_frame(64, 32);
  broken.data.pop_back();
  const Frame& out = stages.turn_and_fit(broken, 90, false, false, 640, 360, false);
  const Frame want = frame_cover(frame_rotate(broken, 90, false, false), 640, 360);
  EXPECT_EQ(out.width, want.width);
  EXPECT_TRUE(out.data == want.data);
}

// Every turn and flag, windows at the edges and inside, on a plane with
// partial 16 x 16 blocks and 32-row chunks.
TEST(FrameTransformWindowInto, EqualsTheCropOfTheWholeTurn) {
  const Frame in = random_frame(70, 46, 9);
  Frame out;
  for (const std::uint32_t r : {0u, 90u, 180u, 270u})
    for (const bool mirror : {false, true})
      for (const bool flip : {false, true}) {
        const Frame turned = frame_transform(in, r, mirror, flip);
        for (const FrameRect win : {FrameRect{0, 0, turned.width, turned.height},
                                    FrameRect{0, 10, turned.width, 20},
                                    FrameRect{6, 0, 34, turned.height},
                                    FrameRect{turned.width - 2, turned.height - 2, 2, 2},
                                    FrameRect{4, 2, 40, 36}}) {
          SCOPED_TRACE(::testing::Message() << "rot " << r << " m " << mirror << " f " << flip
                                            << " at " << win.x << "," << win.y << " " << win.w
                                            << "x" << win.h);
          frame_transform_window_into(in, r, mirror, flip, win, out);
          const Frame want = frame_crop(turned, win.x, win.y, win.w, win.h);
          EXPECT_EQ(out.width, want.width);
          EXPECT_TRUE(out.data == want.data);
        }
      }
}

TEST(FrameTransformWindowInto, WindowOutsideOrOddGivesBlackOfItsSize) {
  const Frame in = random_frame(32, 16);
  Frame out = random_frame(8, 8);
  for (const FrameRect win : {FrameRect{0, 0, 18, 32}, FrameRect{2, 0, 16, 34},
                              FrameRect{1, 0, 4, 4}, FrameRect{0, 0, 3, 4}}) {
    frame_transform_window_into(in, 90, false, false, win, out);
    EXPECT_TRUE(out.data == black_frame(win.w, win.h).data);
  }
}

}  // namespace
}  // namespace merovane
