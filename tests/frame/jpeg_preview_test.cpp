/*
 * Checks the path from a frame to a JPEG preview: rows are converted to RGB, wide pictures are
 * reduced, and the result is encoded. Conversion is held against fixed colours. The encoded bytes
 * are decoded with TurboJPEG, read marker by marker for sampling and quantisation tables, and
 * compared with fresh_preview, which repeats the steps using new buffers.
 */
#include "frame/jpeg_preview.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <span>
#include <vector>

#include "frame/fit.h"

#include "frame_testing.h"

namespace merovane {
namespace {

using testing::flat_frame;
using Rgb = std::array<std::uint8_t, 3>;

struct RgbCase {
  std::uint8_t y, u, v;
  Rgb rgb;
};

class I420RowToRgbTest : public ::testing::TestWithParam<RgbCase> {};

TEST_P(I420RowToRgbTest, Bt601LimitedRange) {
  const RgbCase c = GetParam();
  const Frame f = flat_frame(2, 2, c.y, c.u, c.v);
  std::array<std::uint8_t, 6> row{};
  i420_row_to_rgb(f, 1, row);
  // Looks at the second pixel of the second row, which shares its single chroma sample with the
  // other three.
  EXPECT_EQ((Rgb{row[3], row[4], row[5]}), c.rgb);
}

INSTANTIATE_TEST_SUITE_P(
    Corners, I420RowToRgbTest,
    ::testing::Values(RgbCase{16, 128, 128, {0, 0, 0}}, RgbCase{235, 128, 128, {255, 255, 255}},
                      RgbCase{0, 128, 128, {0, 0, 0}}, RgbCase{126, 128, 128, {128, 128, 128}},
                      // every sum lands on a multiple of 256: pins the +128
                      RgbCase{80, 128, 128, {75, 75, 75}},
                      // B = -110 >> 8 = -1 (toward minus infinity), clamped to 0
                      RgbCase{81, 90, 240, {255, 0, 0}}, RgbCase{145, 54, 34, {0, 255, 1}},
                      RgbCase{41, 240, 110, {0, 0, 255}}));

TEST(I420RowToRgb, ChromaComesFromHalfRowAndHalfColumn) {
  // Neutral chroma gives grey: (81 - 16) * 255 / 219 is about 75.7, hence the 76 expected below.
  Frame f = flat_frame(4, 4, 81, 128, 128);
  f.u()[3] = 90;  // chroma (1, 1): pixels x 2..3 of rows 2..3
  f.v()[3] = 240;
  std::array<std::uint8_t, 12> row{};
  i420_row_to_rgb(f, 3, row);
  EXPECT_EQ((Rgb{row[3], row[4], row[5]}), (Rgb{76, 76, 76}));
  EXPECT_EQ((Rgb{row[6], row[7], row[8]}), (Rgb{255, 0, 0}));
  // Row 1 uses chroma row 0, so the same columns turn grey again; the reused buffer must be fully
  // overwritten.
  i420_row_to_rgb(f, 1, row);
  EXPECT_EQ((Rgb{row[6], row[7], row[8]}), (Rgb{76, 76, 76}));
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

// A bad header leaves the size at 0; a failed decode keeps the size but empties rgb. Callers that
// read pixels must therefore check rgb first.
Decoded decode(const std::vector<std::uint8_t>& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &subsamp,
                          &colorspace) == 0) {
    d.rgb.resize(static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height) * 3);
    // Pitch 0 means rows are packed at width * 3 bytes, matching the size of rgb.
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB,
                      0) != 0)
      d.rgb.clear();
  }
  tjDestroy(h);
  return d;
}

struct Header {
  std::vector<std::uint8_t> sof0;                // frame header of a baseline image
  std::array<std::vector<std::uint8_t>, 4> dqt;  // 8-bit tables by destination
};

// Walks the marker segments up to the start of scan.
Header parse_header(const std::vector<std::uint8_t>& jpeg) {
  Header h;
  // Starts after the two-byte start-of-image marker. Requiring four more bytes keeps the marker
  // and length reads inside the data.
  for (std::size_t i = 2; i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA;) {
    // Big-endian, counting its own two bytes but not the marker. A three-component frame header
    // has length 17, leaving a 15-byte body.
    const std::size_t len = static_cast<std::size_t>(jpeg[i + 2] << 8 | jpeg[i + 3]);
    if (i + 2 + len > jpeg.size()) break;
    const auto body = jpeg.begin() + static_cast<std::ptrdiff_t>(i + 4);
    const auto end = jpeg.begin() + static_cast<std::ptrdiff_t>(i + 2 + len);
    if (jpeg[i + 1] == 0xC0) h.sof0.assign(body, end);
    // One segment may carry several tables, each a byte with precision (high half) and destination
    // (low half), then 64 values. The mask keeps the index within the four slots.
    if (jpeg[i + 1] == 0xDB)
      for (auto t = body; t + 65 <= end; t += 65)
        if ((*t >> 4) == 0) h.dqt[*t & 3].assign(t + 1, t + 65);
    i += 2 + len;
  }
  return h;
}

TEST(FrameToJpegPreview, ReducesToTheMaximumWidthAndDecodesBackToTheColour) {
  const auto jpeg = frame_to_jpeg_preview(flat_frame(1920, 1080, 81, 90, 240), 640, 72);
  ASSERT_TRUE(jpeg.has_value());
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xFF);
  EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xD9);
  const Decoded d = decode(*jpeg);
  ASSERT_EQ(d.width, 640);
  ASSERT_EQ(d.height, 360);
  // Without this, an empty result would skip the loop and pass.
  ASSERT_FALSE(d.rgb.empty());
  // JPEG is lossy, so pure red is accepted within 10 levels per channel.
  for (std::size_t i = 0; i < d.rgb.size(); i += 3) {
    ASSERT_GE(d.rgb[i], 245) << i;
    ASSERT_LE(d.rgb[i + 1], 10) << i;
    ASSERT_LE(d.rgb[i + 2], 10) << i;
  }
}

TEST(FrameToJpegPreview, BaselineFourFourFourWithStandardTablesAtTheQuality) {
  const auto jpeg = frame_to_jpeg_preview(testing::random_frame(640, 480), 640, 72);
  ASSERT_TRUE(jpeg.has_value());
  const Decoded d = decode(*jpeg);
  EXPECT_EQ(d.width, 640);
  EXPECT_EQ(d.height, 480);
  const Header header = parse_header(*jpeg);
  ASSERT_EQ(header.sof0.size(), 15u);
  EXPECT_EQ(header.sof0[5], 3);  // components
  // Each component takes three bytes: id, sampling factors, table number. 0x11 is 1x1, and having
  // it on all three means chroma is not subsampled.
  for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(header.sof0[7 + 3 * c], 0x11) << c;
  // Annex K tables at 56 percent (q 72): DC 16 -> 9 (luma), 17 -> 10 (chroma).
  ASSERT_EQ(header.dqt[0].size(), 64u);
  ASSERT_EQ(header.dqt[1].size(), 64u);
  // The scale is 200 - 2 * 72 = 56 percent, so (16 * 56 + 50) / 100 = 9. Tables are stored in
  // zigzag order, but the first and last entries sit at the same index in row order.
  EXPECT_EQ(header.dqt[0][0], 9);
  EXPECT_EQ(header.dqt[1][0], 10);
  EXPECT_EQ(header.dqt[0][63], (99 * 56 + 50) / 100);
}

// The same steps with nothing kept between previews: a fresh frame for the
// reduced picture, fresh RGB rows, a fresh encoder writing where it likes.
std::vector<std::uint8_t> fresh_preview(const Frame& f, std::size_t max_width, int quality) {
  // The height follows the aspect ratio, rounded down to even: 700x100 at 640 gives 91, then 90.
  // The minimum of 2 keeps very wide pictures from losing all rows.
  const Frame picture =
      f.width > max_width
          ? frame_fit_bars(f, max_width,
                           std::max<std::size_t>(round_down_even(max_width * f.height / f.width), 2))
          : f;
  std::vector<std::uint8_t> rgb(3 * picture.width * picture.height);
  for (std::size_t y = 0; y < picture.height; ++y)
    i420_row_to_rgb(picture, y, std::span(rgb).subspan(3 * picture.width * y, 3 * picture.width));
  tjhandle tj = tjInitCompress();
  // Null lets the library allocate the output, so the bytes are copied out before tjFree releases
  // it.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, rgb.data(), static_cast<int>(picture.width), 0,
                             static_cast<int>(picture.height), TJPF_RGB, &out, &size, TJSAMP_444,
                             quality, 0);
  std::vector<std::uint8_t> bytes;
  if (rc == 0) bytes.assign(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

// One thread's previews reuse their buffers: larger and smaller pictures in
// turn must each come out as if nothing had been kept.
TEST(FrameToJpegPreview, KeptBuffersLeaveNoTraceOfEarlierPreviews) {
  const std::pair<std::size_t, std::size_t> sizes[] = {
      {1920, 1080}, {1080, 1920}, {700, 100}, {3840, 2160}, {600, 400}, {1282, 722}};
  // The second pass starts with buffers that have already served every size, including the
  // largest.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [w, h] : sizes) {
      const Frame f = testing::random_frame(w, h);
      const auto jpeg = frame_to_jpeg_preview(f, 640, 72);
      ASSERT_TRUE(jpeg.has_value()) << w << "x" << h;
      EXPECT_TRUE(*jpeg == fresh_preview(f, 640, 72)) << w << "x" << h << " pass " << pass;
    }
  }
}

TEST(FrameToJpegPreview, NothingToEncodeGivesNoImage) {
  EXPECT_FALSE(frame_to_jpeg_preview(Frame{}, 640, 72).has_value());
  // Three bytes cannot hold a 64x48 frame, which needs 4608.
  EXPECT_FALSE(frame_to_jpeg_preview(Frame{FrameBytes(3), 64, 48}, 640, 72));
  // No even width above zero fits under a limit of 1.
  EXPECT_FALSE(frame_to_jpeg_preview(testing::random_frame(64, 48), 1, 72).has_value());
  // Quality 0 is still accepted and yields an image.
  EXPECT_TRUE(frame_to_jpeg_preview(testing::random_frame(64, 48), 640, 0).has_value());
}

}  // namespace
}  // namespace merovane
