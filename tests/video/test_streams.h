#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "testkit/h264_stream.h"
#include "testkit/temp_dir.h"

namespace merovane::testing {

// A real x264 stream, split as the phone sends it, with FFmpeg's decode of
// it as the reference pictures.
struct TestStream {
  std::size_t width = 0;
  std::size_t height = 0;
  testkit::SplitStream split;
  std::vector<Frame> reference;
};

// Made once per process (each test case runs in its own); null when FFmpeg
// is missing or fails, and the caller skips.
inline const TestStream* test_stream(std::size_t w, std::size_t h, std::size_t frames,
                                     const std::string& profile = "baseline",
                                     std::size_t gop = 30, std::size_t slices = 1) {
  static testkit::TempDir dir;
  static std::map<std::tuple<std::size_t, std::size_t, std::size_t, std::string, std::size_t, std::size_t>,
                  std::unique_ptr<TestStream>>
      made;
  auto& slot = made[{w, h, frames, profile, gop, slices}];
  if (slot) return slot.get();
  const auto path = dir.path() / (profile + "-" + std::to_string(w) + "x" + std::to_string(h) +
                                  "-" + std::to_string(frames) + "-" + std::to_string(gop) + "-" +
                                  std::to_string(slices) + ".h264");
  if (!testkit::encode_test_stream(path, w, h, frames, profile, gop, slices)) return nullptr;
  auto bytes = testkit::read_bytes(path);
  if (!bytes) return nullptr;
  auto s = std::make_unique<TestStream>();
  s->width = w;
  s->height = h;
  s->split = testkit::split_annexb(*bytes);
  s->reference = testkit::ffmpeg_decode(path, w, h);
  if (s->reference.size() != frames || s->split.units.size() != frames) return nullptr;
  slot = std::move(s);
  return slot.get();
}

#define MEROVANE_NEED_STREAM(var, ...)                                       \
  const ::merovane::testing::TestStream* var = ::merovane::testing::test_stream(__VA_ARGS__); \
  if (var == nullptr) GTEST_SKIP() << "FFmpeg with libx264 is needed to make the test stream"

}  // namespace merovane::testing
