#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"

namespace merovane::testkit {

// s16le PCM of a rising chirp (each channel its own), so that no stretch of
// it repeats and a match can only be the right place.
std::vector<std::uint8_t> chirp_pcm(std::size_t frames, unsigned channels);

// s16le PCM at 48 kHz of a sine at `hz`, the same on every channel.
std::vector<std::uint8_t> sine_pcm(std::size_t frames, unsigned channels, double hz);

// Power of the `hz` component of s16le PCM at 48 kHz (first channel),
// normalised so that a full-scale sine gives about 0.25 (Goertzel).
double tone_power(const std::vector<std::uint8_t>& pcm, unsigned channels, double hz);

// Reads from `fd` into `out` until it holds `want` bytes, the stream ends or
// `deadline` passes.
void read_until(int fd, std::vector<std::uint8_t>& out, std::size_t want, MonoTime deadline);

// Offset of `needle` in `haystack`, or npos.
std::size_t find_bytes(const std::vector<std::uint8_t>& haystack, const std::uint8_t* needle,
                       std::size_t len);

}  // namespace merovane::testkit
