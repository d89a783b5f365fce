/*
 * Compares H264Decoder with FFmpeg on streams that x264 encodes for the test, and checks how it
 * reports bad input. The picture test hands over the configuration first and then each access unit
 * in stream order, because later pictures are predicted from earlier ones. The error tests break
 * that order or the bytes on purpose. A test is skipped when its stream can't be made.
 */
#include "video/h264_decoder.h"

#include <gtest/gtest.h>

#include "frame/frame.h"
#include "test_streams.h"

namespace merovane {
namespace {

// Both chroma planes share one stride, so it is passed twice.
Frame to_frame(const DecodedPicture& p) {
  return frame_from_planes(p.width, p.height, p.y, p.u, p.v, p.y_stride, p.uv_stride, p.uv_stride);
}

struct StreamCase {
  const char* profile;
  std::size_t width, height, frames, gop;
  std::size_t slices = 1;
  // GoogleTest finds this friend by argument-dependent lookup and uses it to print the case in
  // failure messages.
  friend void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.profile << " " << c.width << "x" << c.height << " " << c.slices << " slices";
  }
};

class DecodeAgainstFfmpeg : public ::testing::TestWithParam<StreamCase> {};

// Every unit gives its own picture at once, equal to FFmpeg's to the byte:
// main and high profile streams would otherwise come out one frame late.
TEST_P(DecodeAgainstFfmpeg, EveryUnitGivesItsPictureAtOnceBitExact) {
  const StreamCase c = GetParam();
  MEROVANE_NEED_STREAM(s, c.width, c.height, c.frames, c.profile, c.gop, c.slices);
  auto dec = H264Decoder::create();
  ASSERT_TRUE(dec.ok()) << dec.error().message();
  auto cfg = dec->decode(s->split.config);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // Parameter sets alone hold no picture, so success here comes with an empty value.
  EXPECT_FALSE(cfg.value().has_value());
  for (std::size_t i = 0; i < s->split.units.size(); ++i) {
    auto r = dec->decode(s->split.units[i].bytes);
    ASSERT_TRUE(r.ok()) << "unit " << i << ": " << r.error().message();
    ASSERT_TRUE(r.value().has_value()) << "unit " << i << " gave no picture";
    const DecodedPicture& p = *r.value();
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.height);
    EXPECT_GE(p.y_stride, p.width);
    const Frame f = to_frame(p);
    // A plain truth check keeps a mismatch from printing two whole frames.
    ASSERT_TRUE(f.data == s->reference[i].data) << "unit " << i << " differs from FFmpeg's picture";
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, DecodeAgainstFfmpeg,
                         ::testing::Values(StreamCase{"baseline", 320, 240, 40, 15},
                                           StreamCase{"main", 320, 240, 40, 15},
                                           StreamCase{"high", 320, 240, 40, 15},
                                           StreamCase{"baseline", 1280, 720, 12, 6},
                                           // Several slices per frame make one access unit.
                                           StreamCase{"baseline", 640, 368, 20, 10, 4},
                                           StreamCase{"high", 640, 368, 20, 10, 4}),
                         [](const ::testing::TestParamInfo<StreamCase>& p) {
                           // Test names must be unique within the suite: baseline occurs at three
                           // sizes, so the size is part of the name, as in
                           // baseline_640x368_4slices.
                           return std::string(p.param.profile) + "_" +
                                  std::to_string(p.param.width) + "x" +
                                  std::to_string(p.param.height) + "_" + std::to_string(p.param.slices) + "slices";
                         });

// With a keyframe interval of 15, units 0, 15 and 30 of the 40 must be marked.
TEST(H264Decoder, KeyframesMarkedWhereTheIdrSlicesAre) {
  MEROVANE_NEED_STREAM(s, 320, 240, 40, "baseline", 15);
  ASSERT_FALSE(s->split.config.empty());
  for (std::size_t i = 0; i < s->split.units.size(); ++i) {
    EXPECT_EQ(s->split.units[i].keyframe, i % 15 == 0) << "unit " << i;
  }
}

TEST(H264Decoder, FrameWithoutParameterSetsIsAnError) {
  MEROVANE_NEED_STREAM(s, 320, 240, 40, "baseline", 15);
  auto dec = H264Decoder::create();
  ASSERT_TRUE(dec.ok());
  // The first keyframe's parameter sets went into the configuration.
  auto r = dec->decode(s->split.units[0].bytes);
  EXPECT_FALSE(r.ok());
}

TEST(H264Decoder, CorruptSliceIsAnError) {
  MEROVANE_NEED_STREAM(s, 320, 240, 40, "baseline", 15);
  auto dec = H264Decoder::create();
  ASSERT_TRUE(dec.ok());
  ASSERT_TRUE(dec->decode(s->split.config).ok());
  // An intact keyframe decodes first, so the later error can come only from the damaged unit.
  ASSERT_TRUE(dec->decode(s->split.units[0].bytes).ok());
  std::vector<std::uint8_t> bad = s->split.units[1].bytes;
  // The first 8 bytes stay as they were, so the unit still begins like a real one; the XOR changes
  // each byte after them.
  for (std::size_t i = 8; i < bad.size(); ++i) bad[i] = static_cast<std::uint8_t>(bad[i] ^ 0x5a);
  auto r = dec->decode(bad);
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace merovane
