#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "frame/frame.h"

namespace merovane::testing {

// A frame of noise, so that any misplaced sample shows.
inline Frame random_frame(std::size_t w, std::size_t h, std::uint32_t seed = 1) {
  Frame f = make_frame(w, h);
  std::mt19937 rng(seed);
  for (std::uint8_t& b : f.data) b = static_cast<std::uint8_t>(rng());
  return f;
}

// A frame of one colour.
inline Frame flat_frame(std::size_t w, std::size_t h, std::uint8_t y, std::uint8_t u,
                        std::uint8_t v) {
  Frame f = make_frame(w, h);
  for (auto& s : f.y()) s = y;
  for (auto& s : f.u()) s = u;
  for (auto& s : f.v()) s = v;
  return f;
}

inline std::uint8_t luma_at(const Frame& f, std::size_t x, std::size_t y) {
  return f.data[y * f.width + x];
}

}  // namespace merovane::testing
