/*
 * Checks how frames are built from strided planes, cropped, validated and allocated.
 * DecodedPicture fills padded planes with position-dependent samples and passes them to the frame
 * builder; the tests recompute the same formula to find any sample that moved. Refused input must
 * give a black frame, which expect_black compares with black_frame's output. Crops read from noise
 * instead, so a wrong offset shows up.
 */
#include "frame/frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "frame_testing.h"

namespace merovane {
namespace {

using testing::random_frame;

// A decoder-style picture: planes with padded strides and sample values that
// tell their position.
struct DecodedPicture {
  std::size_t width;
  std::size_t height;
  std::size_t y_stride;
  std::size_t c_stride;
  std::vector<std::uint8_t> y, u, v;

  // Strides must cover a row (ys >= w, cs >= w / 2), or rows would overlap. Padding stays 0. Odd
  // sizes round down for chroma: 721 rows give 360.
  DecodedPicture(std::size_t w, std::size_t h, std::size_t ys, std::size_t cs)
      : width(w),
        height(h),
        y_stride(ys),
        c_stride(cs),
        y(ys * h, 0),
        u(cs * (h / 2), 0),
        v(cs * (h / 2), 0) {
    for (std::size_t r = 0; r < h; ++r)
      for (std::size_t c = 0; c < w; ++c) y[r * ys + c] = sample(c, r, 0);
    for (std::size_t r = 0; r < h / 2; ++r)
      for (std::size_t c = 0; c < w / 2; ++c) {
        u[r * cs + c] = sample(c, r, 1);
        v[r * cs + c] = sample(c, r, 2);
      }
  }
  // Wraps modulo 256, so sample(40, 0, 0) is 280 - 256 = 24. The factor 7 is odd, so values within
  // a row repeat only after 256 columns and a small column slip is visible; 101 tells the planes
  // apart.
  static std::uint8_t sample(std::size_t c, std::size_t r, std::size_t plane) {
    return static_cast<std::uint8_t>(c * 7 + r * 13 + plane * 101);
  }
  Frame to_frame() const {
    return frame_from_planes(width, height, y, u, v, y_stride, c_stride, c_stride);
  }
};

void expect_black(const Frame& f, std::size_t w, std::size_t h) {
  EXPECT_EQ(f.width, w);
  EXPECT_EQ(f.height, h);
  // A fatal failure here leaves only this helper; the calling test carries on.
  ASSERT_EQ(f.data, black_frame(w, h).data);
}

TEST(FrameFromPlanes, OddPictureDropsLastColumnAndRowAndSkipsStridePadding) {
  const DecodedPicture pic(1281, 721, 1296, 656);
  const Frame f = pic.to_frame();
  ASSERT_EQ(f.width, 1280u);
  ASSERT_EQ(f.height, 720u);
  ASSERT_EQ(f.data.size(), 1280u * 720u * 3u / 2u);
  for (std::size_t r = 0; r < 720; ++r)
    for (std::size_t c = 0; c < 1280; ++c)
      ASSERT_EQ(f.y()[r * 1280 + c], DecodedPicture::sample(c, r, 0)) << c << "," << r;
  for (std::size_t r = 0; r < 360; ++r)
    for (std::size_t c = 0; c < 640; ++c) {
      ASSERT_EQ(f.u()[r * 640 + c], DecodedPicture::sample(c, r, 1));
      ASSERT_EQ(f.v()[r * 640 + c], DecodedPicture::sample(c, r, 2));
    }
}

// A picture as large as the decoder delivers, whose rows go past the caches.
TEST(FrameFromPlanes, UltraHdPictureKeepsEverySample) {
  const DecodedPicture pic(3841, 2161, 3904, 1952);
  const Frame f = pic.to_frame();
  ASSERT_EQ(f.width, 3840u);
  ASSERT_EQ(f.height, 2160u);
  Frame want = make_frame(3840, 2160);
  for (std::size_t r = 0; r < 2160; ++r)
    for (std::size_t c = 0; c < 3840; ++c) want.y()[r * 3840 + c] = DecodedPicture::sample(c, r, 0);
  for (std::size_t r = 0; r < 1080; ++r)
    for (std::size_t c = 0; c < 1920; ++c) {
      want.u()[r * 1920 + c] = DecodedPicture::sample(c, r, 1);
      want.v()[r * 1920 + c] = DecodedPicture::sample(c, r, 2);
    }
  EXPECT_TRUE(f.data == want.data);
}

TEST(FrameFromPlanes, PlaneShorterThanItsRowsGivesBlackFrame) {
  DecodedPicture pic(64, 48, 80, 40);
  // The last row needs only `width` bytes past its start, not a whole stride.
  pic.y.resize(47 * 80 + 64);
  pic.u.resize(23 * 40 + 32);
  // Samples depend on position, not stride, so the padded and the tightly packed picture must give
  // equal frames.
  EXPECT_EQ(pic.to_frame().data, DecodedPicture(64, 48, 64, 32).to_frame().data);
  for (auto plane : {&DecodedPicture::y, &DecodedPicture::u, &DecodedPicture::v}) {
    // Strides equal the row widths, so there is no slack: luma needs 64 * 48 = 3072 bytes and has
    // 3071 after the pop.
    DecodedPicture short_pic(64, 48, 64, 32);
    (short_pic.*plane).pop_back();
    expect_black(short_pic.to_frame(), 64, 48);
  }
  DecodedPicture huge_stride(64, 48, 64, 32);
  // With a 64-bit size_t, 48 * 2^62 wraps to 0, so a plain stride-times-height length check would
  // accept this plane.
  EXPECT_EQ(frame_from_planes(64, 48, huge_stride.y, huge_stride.u, huge_stride.v,
                              std::size_t{1} << 62, 32, 32)
                .data,
            black_frame(64, 48).data);
}

// The decoder refills frames it used before, whatever they held and
// whatever their size: the result must not depend on it.
TEST(FrameFromPlanes, IntoAUsedFrameGivesTheSameBytesAndKeepsALargeEnoughBuffer) {
  const DecodedPicture pic(1281, 721, 1296, 656);
  DecodedPicture short_pic(64, 48, 64, 32);
  short_pic.u.pop_back();
  const Frame want = pic.to_frame();
  struct Case {
    Frame used;
    bool keeps_buffer;
  };
  // The result takes 1280 * 720 * 3 / 2 = 1382400 bytes. Equal or larger frames already hold that
  // much and must keep their address; the empty and the 64x48 frame have to grow, so their address
  // is left unchecked.
  Case cases[] = {{Frame{}, false},
                  {random_frame(1280, 720), true},
                  {random_frame(1920, 1080), true},
                  {random_frame(64, 48), false}};
  for (Case& c : cases) {
    // Read before the call overwrites the frame; it labels the failing case.
    const std::size_t was = c.used.width;
    const std::uint8_t* buffer = c.used.data.data();
    frame_from_planes_into(c.used, pic.width, pic.height, pic.y, pic.u, pic.v, pic.y_stride,
                           pic.c_stride, pic.c_stride);
    EXPECT_EQ(c.used.width, want.width) << was;
    EXPECT_EQ(c.used.height, want.height) << was;
    EXPECT_TRUE(c.used.data == want.data) << was;
    if (c.keeps_buffer) {
      EXPECT_EQ(c.used.data.data(), buffer) << was;
    }
    // The same frame now takes a refused picture, so nothing of the large one may remain.
    frame_from_planes_into(c.used, 64, 48, short_pic.y, short_pic.u, short_pic.v, 64, 32, 32);
    expect_black(c.used, 64, 48);
  }
}

// Asked rectangle, then the expected one: origin and size round down to even, the size is at least
// 2 and stops at the frame's edge. In a 64x48 frame, (63, 47, 9, 9) becomes (62, 46, 2, 2).
struct CropCase {
  std::size_t x, y, w, h;
  std::size_t want_x, want_y, want_w, want_h;
};

class FrameCropTest : public ::testing::TestWithParam<CropCase> {};

TEST_P(FrameCropTest, TakesTheEvenRoundedRectangle) {
  const CropCase c = GetParam();
  const Frame src = random_frame(64, 48);
  const Frame out = frame_crop(src, c.x, c.y, c.w, c.h);
  ASSERT_EQ(out.width, c.want_w);
  ASSERT_EQ(out.height, c.want_h);
  ASSERT_TRUE(frame_valid(out));
  for (std::size_t r = 0; r < c.want_h; ++r)
    for (std::size_t col = 0; col < c.want_w; ++col)
      ASSERT_EQ(out.y()[r * c.want_w + col], src.y()[(c.want_y + r) * 64 + c.want_x + col]);
  for (std::size_t r = 0; r < c.want_h / 2; ++r)
    for (std::size_t col = 0; col < c.want_w / 2; ++col) {
      // Chroma has half the resolution and 32 samples per row: luma origin (10, 6) starts at 3 *
      // 32 + 5 = 101.
      const std::size_t at = (c.want_y / 2 + r) * 32 + c.want_x / 2 + col;
      ASSERT_EQ(out.u()[r * c.want_w / 2 + col], src.u()[at]);
      ASSERT_EQ(out.v()[r * c.want_w / 2 + col], src.v()[at]);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameCropTest,
                         ::testing::Values(CropCase{10, 6, 20, 12, 10, 6, 20, 12},
                                           CropCase{11, 7, 21, 13, 10, 6, 20, 12},
                                           CropCase{0, 0, 64, 48, 0, 0, 64, 48},
                                           CropCase{8, 8, 0, 1, 8, 8, 2, 2},
                                           CropCase{60, 40, 100, 100, 60, 40, 4, 8},
                                           CropCase{63, 47, 9, 9, 62, 46, 2, 2}));

TEST(FrameCrop, OriginAtOrPastTheEdgeGivesBlackOfTheAskedSizeWithinTheFrame) {
  const Frame src = random_frame(64, 48);
  expect_black(frame_crop(src, 64, 0, 10, 10), 10, 10);
  expect_black(frame_crop(src, 0, 48, 11, 3), 10, 2);
  // With the origin outside, the size is limited by the whole frame: 2^40 becomes 64, and 0 rises
  // to 2.
  expect_black(frame_crop(src, 1000, 1000, std::size_t{1} << 40, 0), 64, 2);
  expect_black(frame_crop(Frame{}, 0, 0, 8, 8), 2, 2);
}

TEST(FrameValid, RejectsOddSizesAndWrongLengths) {
  EXPECT_TRUE(frame_valid(make_frame(4, 2)));
  EXPECT_TRUE(frame_valid(Frame{}));
  // Nine bytes do match 3 * 2 * 3 / 2, so only the odd width can reject this one.
  EXPECT_FALSE(frame_valid(Frame{FrameBytes(9), 3, 2}));
  EXPECT_FALSE(frame_valid(Frame{FrameBytes(11), 4, 2}));
  // The area 2^65 wraps to 0 in 64 bits and would seem to match the empty data.
  EXPECT_FALSE(frame_valid(Frame{{}, std::size_t{1} << 33, std::size_t{1} << 32}));
}

TEST(MakeFrame, SizesWhoseByteCountWouldOverflowGiveAnEmptyFrame) {
  for (const Frame& f : {make_frame(std::size_t{1} << 33, std::size_t{1} << 32),
                         black_frame(std::size_t{1} << 62, 4)}) {
    EXPECT_TRUE(frame_valid(f));
    // The requested sizes also multiply to 0 after wrapping, so this check means something only
    // together with frame_valid.
    EXPECT_EQ(f.width * f.height, 0u);
  }
}

}  // namespace
}  // namespace merovane
