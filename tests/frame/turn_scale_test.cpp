#include "frame/turn_scale.h"

#include <gtest/gtest.h>

#include <vector>

#include "frame/rotate.h"
#include "frame/scale.h"
#include "frame_testing.h"

namespace merovane {
namespace {

using testing::random_frame;

// The two-step form the fused pass must reproduce byte for byte.
Frame two_step(const Frame& in, std::uint32_t r, bool mirror, bool flip, FrameRect win,
               std::size_t w, std::size_t h) {
  const Frame turned = frame_transform(in, r, mirror, flip);
  return frame_scale(frame_crop(turned, win.x, win.y, win.w, win.h), w, h);
}

struct Target {
  std::size_t w, h;
};

// Every turn and flag; windows whole, at the edges and inside, with more
// window rows than one item holds and partial 16 x 16 blocks; targets that
// enlarge (as an upright phone's band does), keep the size, shrink, and
// stretch one way while shrinking the other, with odd requests and rows
// whose length leaves the streamed stores unaligned.
TEST(FrameTurnScaleInto, SameBytesAsTurnCropThenScale) {
  const Frame in = random_frame(150, 98, 4);
  const std::vector<Target> targets = {{282, 160}, {46, 30}, {301, 57}, {62, 220}, {3, 3}};
  Frame out;
  for (const std::uint32_t r : {0u, 90u, 180u, 270u, 45u})
    for (const bool mirror : {false, true})
      for (const bool flip : {false, true}) {
        const bool quarter = is_quarter_turn(r);
        const std::size_t tw = quarter ? in.height : in.width;
        const std::size_t th = quarter ? in.width : in.height;
        for (const FrameRect win : {FrameRect{0, 0, tw, th}, FrameRect{0, 24, tw, 54},
                                    FrameRect{8, 0, 34, th}, FrameRect{tw - 2, th - 2, 2, 2},
                                    FrameRect{4, 2, 70, 76}}) {
          for (const Target t : std::vector<Target>{{win.w, win.h}, targets[0], targets[1],
                                                    targets[2], targets[3], targets[4]}) {
            SCOPED_TRACE(::testing::Message()
                         << "rot " << r << " m " << mirror << " f " << flip << " window "
                         << win.x << "," << win.y << " " << win.w << "x" << win.h << " -> "
                         << t.w << "x" << t.h);
            frame_turn_scale_into(in, r, mirror, flip, win, t.w, t.h, out);
            const Frame want = two_step(in, r, mirror, flip, win, t.w, t.h);
            ASSERT_EQ(out.width, want.width);
            ASSERT_EQ(out.height, want.height);
            ASSERT_TRUE(out.data == want.data);
          }
        }
      }
}

// A 2160p frame held upright, as the output thread covers it: the band of
// the turned picture enlarged to 3840 x 2160, with items of the parallel
// loop and the row repeats at full size.
TEST(FrameTurnScaleInto, UprightUltraHdBandMatches) {
  const Frame in = random_frame(3840, 2160, 8);
  const FrameRect band{0, 1312, 2160, 1214};
  Frame out;
  frame_turn_scale_into(in, 90, false, false, band, 3840, 2160, out);
  EXPECT_TRUE(out.data == two_step(in, 90, false, false, band, 3840, 2160).data);
}

TEST(FrameTurnScaleInto, WindowOutsideOrOddOrBrokenFrameGivesBlack) {
  const Frame in = random_frame(32, 16);
  Frame broken = random_frame(32, 16);
  broken.data.pop_back();
  Frame out = random_frame(8, 8);
  for (const FrameRect win : {FrameRect{0, 0, 18, 32}, FrameRect{2, 0, 16, 34},
                              FrameRect{1, 0, 4, 4}, FrameRect{0, 0, 3, 4}, FrameRect{0, 0, 0, 4}}) {
    frame_turn_scale_into(in, 90, false, false, win, 41, 20, out);
    EXPECT_TRUE(out.data == black_frame(40, 20).data);
  }
  frame_turn_scale_into(broken, 90, false, false, FrameRect{0, 0, 16, 32}, 40, 20, out);
  EXPECT_TRUE(out.data == black_frame(40, 20).data);
}

}  // namespace
}  // namespace merovane
