#include "frame/row_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "frame/scale.h"

namespace merovane {
namespace {

std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Stretches (one load per group), shrinks down to a third (three loads) and
// beyond (byte by byte), the near-equal ratios between, with widths that
// leave tails and groups whose loads would pass the end of the row.
TEST(GatherRow, SameBytesAsTheScalarGather) {
  const std::pair<std::size_t, std::size_t> ratios[] = {
      {1080, 1920}, {606, 1920}, {540, 960}, {17, 33}, {1920, 1900},
      {1920, 1280}, {1280, 1920}, {40, 640},  {640, 41}, {3840, 1920},
      {1920, 640}, {1921, 640}, {100, 33}, {3840, 640}, {1280, 427}};
  for (const auto& [sw, dw] : ratios) {
    SCOPED_TRACE(::testing::Message() << sw << " -> " << dw);
    const auto wide = nearest_index_map(sw, dw, 0, dw);
    const std::vector<std::uint32_t> map(wide.begin(), wide.end());
    // The row sits at the very end of its buffer, so that a load past it
    // shows under the address sanitizer.
    const std::vector<std::uint8_t> row = noise(sw, static_cast<std::uint32_t>(sw));
    const auto plan = gather_plan(map.data(), dw, sw);
    std::vector<std::uint8_t> got(dw), want(dw);
    gather_row(row.data(), map.data(), plan, got.data(), dw);
    gather_row_scalar(row.data(), map.data(), want.data(), dw);
    EXPECT_EQ(got, want);
  }
}

// Every alignment of the destination and lengths around the vector widths:
// the bytes before the first boundary, the streamed middle and the tail
// must all land, and nothing beyond the row.
TEST(StreamRow, CopiesEveryByteWhateverTheAlignment) {
  const std::vector<std::uint8_t> src = noise(200, 5);
  for (std::size_t offset = 0; offset < 33; ++offset)
    for (const std::size_t n : {0u, 1u, 15u, 16u, 31u, 32u, 33u, 47u, 64u, 65u, 100u, 163u}) {
      SCOPED_TRACE(::testing::Message() << "offset " << offset << " length " << n);
      alignas(64) std::uint8_t dst[256];
      std::fill(std::begin(dst), std::end(dst), std::uint8_t{0xa5});
      stream_row(src.data(), dst + offset, n);
      stream_fence();
      EXPECT_TRUE(std::equal(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(n), dst + offset));
      EXPECT_TRUE(std::all_of(dst, dst + offset, [](std::uint8_t b) { return b == 0xa5; }));
      EXPECT_TRUE(std::all_of(dst + offset + n, std::end(dst), [](std::uint8_t b) { return b == 0xa5; }));
    }
}

std::uint8_t clamp(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Every luma value against every chroma pair, through the vector path (rows
// of 256 pixels) and its tail (a row of 30).
TEST(YuvRowToRgb, EveryInputMatchesTheIntegerFormulas) {
  std::vector<std::uint8_t> y(256), u(128), v(128), rgb(3 * 256);
  for (int i = 0; i < 256; ++i) y[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  std::size_t wrong = 0;
  for (int cu = 0; cu < 256; ++cu)
    for (int cv = 0; cv < 256; ++cv) {
      std::fill(u.begin(), u.end(), static_cast<std::uint8_t>(cu));
      std::fill(v.begin(), v.end(), static_cast<std::uint8_t>(cv));
      const std::size_t n = (cu + cv) % 17 == 0 ? 30 : 256;
      yuv_row_to_rgb(y.data(), u.data(), v.data(), rgb.data(), n);
      for (std::size_t x = 0; x < n; ++x) {
        const int c = std::max<int>(y[x], 16) - 16, d = cu - 128, e = cv - 128;
        wrong += rgb[3 * x] != clamp((298 * c + 409 * e + 128) >> 8);
        wrong += rgb[3 * x + 1] != clamp((298 * c - 100 * d - 208 * e + 128) >> 8);
        wrong += rgb[3 * x + 2] != clamp((298 * c + 516 * d + 128) >> 8);
      }
    }
  EXPECT_EQ(wrong, 0u);
}

TEST(YuvRowToRgb, ChromaOfEachPairOfPixels) {
  const std::vector<std::uint8_t> y = noise(48, 5), u = noise(24, 6), v = noise(24, 7);
  std::vector<std::uint8_t> row(3 * 48), pixel(3);
  yuv_row_to_rgb(y.data(), u.data(), v.data(), row.data(), 48);
  for (std::size_t x = 0; x < 48; ++x) {
    yuv_row_to_rgb(&y[x], &u[x / 2], &v[x / 2], pixel.data(), 1);
    EXPECT_TRUE(std::equal(pixel.begin(), pixel.end(), &row[3 * x])) << x;
  }
}

}  // namespace
}  // namespace merovane
