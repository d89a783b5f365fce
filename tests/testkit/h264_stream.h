#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "frame/frame.h"

namespace merovane::testkit {

// One encoded access unit as a phone would send it in a VideoFrame packet.
struct AccessUnit {
  std::vector<std::uint8_t> bytes;
  bool keyframe = false;
};

// An Annex-B stream split the way the phone sends it: the parameter sets of
// the first keyframe as the codec configuration, then one unit per frame.
struct SplitStream {
  std::vector<std::uint8_t> config;
  std::vector<AccessUnit> units;
};

namespace h264_detail {

inline std::vector<std::pair<std::size_t, std::size_t>> nal_ranges(const std::vector<std::uint8_t>& s) {
  std::vector<std::size_t> starts;  // offsets just past each 3-byte start code
  for (std::size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    // A 4-byte start code is a zero byte before a 3-byte one; trailing zero
    // bytes never belong to the NAL unit.
    while (end > starts[k] && s[end - 1] == 0) --end;
    if (end > starts[k]) out.emplace_back(starts[k], end);
  }
  return out;
}

inline void append_nal(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& s,
                       std::pair<std::size_t, std::size_t> r) {
  static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
  to.insert(to.end(), std::begin(kStart), std::end(kStart));
  to.insert(to.end(), s.begin() + static_cast<std::ptrdiff_t>(r.first),
            s.begin() + static_cast<std::ptrdiff_t>(r.second));
}

}  // namespace h264_detail

// Splits an Annex-B stream into configuration and access units: a new unit
// starts at an access-unit delimiter, at parameter sets or SEI after a slice,
// or at a slice whose first_mb_in_slice is 0. Parameter sets before the first
// slice form the configuration; later ones (repeated before each IDR) stay in
// their frame. A unit is a keyframe when it holds an IDR slice.
inline SplitStream split_annexb(const std::vector<std::uint8_t>& s) {
  SplitStream out;
  AccessUnit cur;
  bool cur_has_slice = false;
  bool seen_slice = false;
  auto flush = [&] {
    if (!cur.bytes.empty()) out.units.push_back(std::move(cur));
    cur = AccessUnit{};
    cur_has_slice = false;
  };
  for (const auto& r : h264_detail::nal_ranges(s)) {
    const std::uint8_t type = s[r.first] & 0x1f;
    const bool slice = type == 1 || type == 5;
    if (type == 9 || ((type == 6 || type == 7 || type == 8) && cur_has_slice)) flush();
    if (slice && cur_has_slice && r.second - r.first > 1 && (s[r.first + 1] & 0x80) != 0) flush();
    if ((type == 7 || type == 8) && !seen_slice) {
      h264_detail::append_nal(out.config, s, r);
      continue;
    }
    if (type == 9) continue;  // delimiters carry nothing the decoder needs
    h264_detail::append_nal(cur.bytes, s, r);
    if (slice) {
      cur_has_slice = true;
      seen_slice = true;
    }
    if (type == 5) cur.keyframe = true;
  }
  flush();
  return out;
}

inline std::optional<std::vector<std::uint8_t>> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::optional<std::string> ffmpeg_path() {
  return find_program("ffmpeg", default_search_path());
}

// Encodes `frames` frames of FFmpeg's moving test picture at w x h with x264
// (one thread, no B-frames, a keyframe every `gop` frames) into `out` as
// Annex-B; `profile` is baseline, main or high, `slices` the slices per
// frame. False when FFmpeg is missing or fails.
inline bool encode_test_stream(const std::filesystem::path& out, std::size_t w, std::size_t h,
                               std::size_t frames, const std::string& profile = "baseline",
                               std::size_t gop = 30, std::size_t slices = 1) {
  auto ffmpeg = ffmpeg_path();
  if (!ffmpeg) return false;
  ProcessSpec spec;
  spec.argv = {*ffmpeg, "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
               "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=30",
               "-frames:v", std::to_string(frames), "-c:v", "libx264", "-profile:v", profile,
               "-bf", "0", "-g", std::to_string(gop), "-pix_fmt", "yuv420p", "-x264-params",
               "sliced-threads=0:threads=1:slices=" + std::to_string(slices), "-f", "h264", out.string()};
  auto r = run_process(spec);
  return r.ok() && r->status.success();
}

// FFmpeg's own decode of an H.264 file: the reference pictures, in order.
inline std::vector<Frame> ffmpeg_decode(const std::filesystem::path& in, std::size_t w,
                                        std::size_t h) {
  auto ffmpeg = ffmpeg_path();
  if (!ffmpeg) return {};
  const auto yuv = std::filesystem::path(in).replace_extension(".yuv");
  ProcessSpec spec;
  spec.argv = {*ffmpeg, "-nostdin", "-loglevel", "error", "-y", "-threads", "1", "-i", in.string(),
               "-f", "rawvideo", "-pix_fmt", "yuv420p", yuv.string()};
  auto r = run_process(spec);
  if (!r.ok() || !r->status.success()) return {};
  auto bytes = read_bytes(yuv);
  if (!bytes) return {};
  std::vector<Frame> out;
  const std::size_t n = w * h * 3 / 2;
  for (std::size_t off = 0; off + n <= bytes->size(); off += n) {
    Frame f = make_frame(w, h);
    std::copy_n(bytes->begin() + static_cast<std::ptrdiff_t>(off), n, f.data.begin());
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace merovane::testkit
