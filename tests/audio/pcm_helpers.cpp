/*
 * Generates test signals and examines captured audio: a chirp whose pieces find_bytes can locate,
 * a sine whose strength tone_power measures, and a reader that collects bytes from a descriptor.
 * Generators and meter share the 48000 Hz rate and interleaved 16-bit little-endian samples, so a
 * change of either must be made in all three.
 */
#include "pcm_helpers.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numbers>

namespace merovane::testkit {

std::vector<std::uint8_t> chirp_pcm(std::size_t frames, unsigned channels) {
  std::vector<std::uint8_t> out;
  out.reserve(frames * channels * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    for (unsigned ch = 0; ch < channels; ++ch) {
      const double f0 = 300.0 + 200.0 * ch;
      // The phase is the integral of the frequency f0 + 800 t: channel 0 rises from 300 to 1100 Hz
      // within the first second, channel 1 from 500 to 1300.
      const double phase = 2.0 * std::numbers::pi * (f0 * t + 400.0 * t * t);
      const auto v = static_cast<std::int16_t>(std::lround(9000.0 * std::sin(phase)));
      // Made unsigned before the shift, so a negative sample splits into its two's complement
      // bytes: -2 is stored as FE FF.
      const auto u = static_cast<std::uint16_t>(v);
      out.push_back(static_cast<std::uint8_t>(u & 0xFFu));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
  }
  return out;
}

std::vector<std::uint8_t> sine_pcm(std::size_t frames, unsigned channels, double hz) {
  std::vector<std::uint8_t> out;
  out.reserve(frames * channels * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double v = 9000.0 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0);
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v)));
    for (unsigned ch = 0; ch < channels; ++ch) {
      out.push_back(static_cast<std::uint8_t>(u & 0xFFu));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
  }
  return out;
}

double tone_power(const std::vector<std::uint8_t>& pcm, unsigned channels, double hz) {
  const std::size_t frames = pcm.size() / (2 * channels);
  // Less than one whole frame; also guards the division by n * n.
  if (frames == 0) return 0;
  const double coeff = 2.0 * std::cos(2.0 * std::numbers::pi * hz / 48000.0);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t at = i * 2 * channels;
    const auto raw = static_cast<std::int16_t>(pcm[at] | (pcm[at + 1] << 8));
    const double s0 = raw / 32768.0 + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  const double n = static_cast<double>(frames);
  // For amplitude A the power is about (A n / 2) squared, so this leaves A squared / 4: sine_pcm's
  // peak of 9000 / 32768 gives about 0.019.
  return power / (n * n);
}

void read_until(int fd, std::vector<std::uint8_t>& out, std::size_t want, MonoTime deadline) {
  std::vector<std::uint8_t> buf(8192);
  while (out.size() < want) {
    // Truncated, so less than one millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - mono_now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    // Takes up to 8192 bytes whatever is still wanted, so out can end up longer than want.
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
}

std::size_t find_bytes(const std::vector<std::uint8_t>& haystack, const std::uint8_t* needle,
                       std::size_t len) {
  const auto it = std::search(haystack.begin(), haystack.end(), needle, needle + len);
  return it == haystack.end() ? std::string::npos
                              : static_cast<std::size_t>(it - haystack.begin());
}

}  // namespace merovane::testkit
