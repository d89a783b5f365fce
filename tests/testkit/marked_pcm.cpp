/*
 * Builds PCM whose frames carry hashed levels, and traces a recording of it back to the frames it
 * came from. Recorded bytes queue as samples in pending_, and take walks them in order: silence
 * lengthens a run, the expected next frame is accepted on its own level, and other samples are
 * looked up by the levels that follow. Each identified frame goes through found, which logs jumps
 * and silences and moves last_. Pieces must be fed in recording order, with finish last.
 */
#include "testkit/marked_pcm.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace merovane::testkit {

namespace {

constexpr std::size_t kNameLength = 8;      // frames that name a place
constexpr std::int64_t kNear = 2000;        // searched first, both ways
constexpr std::int64_t kFarBack = 48000;    // then up to 1 s back
constexpr std::int64_t kFarAhead = 480000;  // or 10 s ahead (at 48 kHz)

// A fixed bit mix of the frame number, so generator and tracker agree on levels without sharing
// state.
unsigned level(std::uint64_t frame) {
  std::uint64_t z = frame + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<unsigned>((z ^ (z >> 31)) & 127u);
}

// The added 128 puts each level mid-step: level 64 gives 128, and level_of gets (128 + 16384) /
// 256 = 64 back. The quietest levels, 63 and 64, give -128 and 128, clear of the silence cutoff of
// 64.
std::int16_t sample_of(unsigned lvl) { return static_cast<std::int16_t>((static_cast<int>(lvl) - 64) * 256 + 128); }

// The level a recorded sample shows, or -1 for silence.
int level_of(std::int16_t v) {
  if (std::abs(v) < 64) return -1;
  return std::clamp((v + 16384) / 256, 0, 127);
}

}  // namespace

std::vector<std::uint8_t> marked_pcm(std::uint64_t first_frame, std::size_t frames, unsigned channels) {
  std::vector<std::uint8_t> out;
  out.reserve(frames * channels * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto u = static_cast<std::uint16_t>(sample_of(level(first_frame + i)));
    for (unsigned ch = 0; ch < channels; ++ch) {
      out.push_back(static_cast<std::uint8_t>(u & 0xFFu));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
  }
  return out;
}

void MarkTracker::feed(std::span<const std::uint8_t> pcm, MonoTime at, std::uint64_t sent) {
  std::size_t i = 0;
  if (has_odd_byte_ && !pcm.empty()) {
    pending_.push_back(static_cast<std::int16_t>(odd_byte_ | (pcm[0] << 8)));
    has_odd_byte_ = false;
    i = 1;
  }
  for (; i + 1 < pcm.size(); i += 2) pending_.push_back(static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8)));
  if (i < pcm.size()) {
    odd_byte_ = pcm[i];
    has_odd_byte_ = true;
  }
  // Ten pending samples give an end of 3: samples 0 to 2 have eight levels to match, and the last
  // seven wait for the next piece, whose `at` they then carry.
  if (pending_.size() >= kNameLength) take(pending_.size() - kNameLength + 1, at, sent);
}

void MarkTracker::finish(MonoTime at, std::uint64_t sent) { take(pending_.size(), at, sent); }

bool MarkTracker::match_at(std::size_t i, std::uint64_t frame, std::size_t len) const {
  for (std::size_t k = 0; k < len; ++k) {
    if (level_of(pending_[i + k]) != static_cast<int>(level(frame + k))) return false;
  }
  return true;
}

void MarkTracker::found(std::uint64_t frame, MonoTime at) {
  if (synced_) {
    // With last_ at 99, frame 105 gives 5 (100 to 104 missing) and frame 95 gives -5.
    const auto step = static_cast<std::int64_t>(frame) - static_cast<std::int64_t>(last_) - 1;
    if (step != 0) jumps_.push_back({at, last_, step});
    if (silent_run_ > 0) silences_.push_back({at, last_, silent_run_});
  }
  silent_run_ = 0;
  synced_ = true;
  last_ = frame;
  if (frame % mark_every_ == 0) markers_.push_back({frame, at});
}

// Takes the pending samples before `end` (each with the lookahead that
// follows it, as far as there is any).
void MarkTracker::take(std::size_t end, MonoTime at, std::uint64_t sent) {
  std::size_t i = 0;
  for (; i < end; ++i) {
    const int lvl = level_of(pending_[i]);
    if (lvl < 0) {
      ++silent_run_;
      continue;
    }
    if (synced_ && lvl == static_cast<int>(level(last_ + 1))) {
      found(last_ + 1, at);
      continue;
    }
    const std::size_t len = std::min(kNameLength, pending_.size() - i);
    std::optional<std::uint64_t> place;
    auto try_at = [&](std::int64_t frame) {
      if (place || frame < 0 || static_cast<std::uint64_t>(frame) + len > sent) return;
      if (match_at(i, static_cast<std::uint64_t>(frame), len)) place = static_cast<std::uint64_t>(frame);
    };
    if (synced_) {
      const auto next = static_cast<std::int64_t>(last_) + 1;
      // The nearest place wins, ahead before back: after frame 99 it tries 100, 101, 99, 102, 98.
      // This matters most when finish leaves fewer than eight levels to match.
      for (std::int64_t d = 0; d <= kNear && !place; ++d) {
        try_at(next + d);
        try_at(next - d);
      }
      for (std::int64_t d = kNear; d <= kFarAhead && !place; ++d) try_at(next + d);
      for (std::int64_t d = kNear; d <= kFarBack && !place; ++d) try_at(next - d);
    } else {
      for (std::uint64_t f = 0; f < sent && !place; ++f) try_at(static_cast<std::int64_t>(f));
    }
    if (place) {
      found(*place, at);
    } else {
      // last_ stays put, so a damaged frame 100 counts here and again as a jump of 1 when the
      // search finds 101.
      ++unknown_;
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace merovane::testkit
