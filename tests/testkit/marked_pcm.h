#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/clock.h"

namespace merovane::testkit {

// s16le PCM in which every frame tells its place in the stream: frame n holds
// one of 128 levels, 256 apart, picked by a hash of n, on every channel.
// Eight frames in a row name their place, and a level survives the server's
// format conversions (a few units off at most). No level is near silence.
std::vector<std::uint8_t> marked_pcm(std::uint64_t first_frame, std::size_t frames, unsigned channels = 1);

// Follows a mono s16le recording of marked PCM: where each recorded frame
// came from, which sent frames are missing (cuts) and where the server
// played silence between sent frames. Silence before the first marked frame
// and after the last is not counted.
class MarkTracker {
 public:
  struct Jump {
    MonoTime at;            // arrival of the recording that showed it
    std::uint64_t before;   // last frame found before it
    std::int64_t frames;    // frames missing (> 0) or played again (< 0)
  };
  struct Silence {
    MonoTime at;
    std::uint64_t after;    // the frame it followed
    std::size_t frames;
  };
  struct Arrival {
    std::uint64_t frame;
    MonoTime at;
  };

  // Frames whose position is a multiple of `mark_every` are the markers
  // whose arrival times are kept.
  explicit MarkTracker(std::size_t mark_every) : mark_every_(mark_every) {}

  // A piece of the recording read at `at`; `sent` frames have been sent so
  // far (a place beyond them is never taken).
  void feed(std::span<const std::uint8_t> pcm, MonoTime at, std::uint64_t sent);
  // The end of the recording: what is left is taken without lookahead.
  void finish(MonoTime at, std::uint64_t sent);

  const std::vector<Arrival>& markers() const { return markers_; }
  const std::vector<Jump>& jumps() const { return jumps_; }
  const std::vector<Silence>& silences() const { return silences_; }
  // Recorded frames that matched no place (neither marked nor silence).
  std::size_t unknown() const { return unknown_; }
  bool synced() const { return synced_; }
  std::uint64_t last_frame() const { return last_; }

 private:
  void take(std::size_t lookahead_end, MonoTime at, std::uint64_t sent);
  bool match_at(std::size_t i, std::uint64_t frame, std::size_t len) const;
  void found(std::uint64_t frame, MonoTime at);

  std::size_t mark_every_;
  std::vector<std::int16_t> pending_;
  std::uint8_t odd_byte_ = 0;
  bool has_odd_byte_ = false;
  bool synced_ = false;
  std::uint64_t last_ = 0;
  std::size_t silent_run_ = 0;
  std::size_t unknown_ = 0;
  std::vector<Arrival> markers_;
  std::vector<Jump> jumps_;
  std::vector<Silence> silences_;
};

}  // namespace merovane::testkit
