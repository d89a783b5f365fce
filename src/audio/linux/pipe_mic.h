#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/linux/loaded_module.h"
#include "audio/linux/mic_sink.h"
#include "audio/linux/runtime_dir.h"
#include "base/clock.h"
#include "base/fd.h"
#include "base/result.h"

namespace merovane {

// Feeds a stream of interleaved s16le frames into a non-blocking FIFO that a
// sound server drains at its own clock, keeping what waits there short.
//
// Only whole frames go into the FIFO and only whole frames are dropped: a
// payload may end inside a frame, and the rest of that frame is taken from
// the next payload, so a cut never shifts later samples.
//
// What waits in the FIFO is measured before each write. When more than a
// few milliseconds stay there (the phone's clock runs fast, or a burst came
// after a Wi-Fi outage), single frames are left out, spread over the stream,
// at a rate that grows with the surplus (at most one frame in ten). Beyond a
// ceiling (nobody records, or a burst too big to spread), incoming frames are
// dropped as they come. What a server that ran dry (a slow phone clock)
// leaves in the FIFO after its silence is not taken for surplus. A server
// that reads at once (PulseAudio) keeps the FIFO empty and loses nothing.
//
// Never blocks. Owned by one thread.
class MicFifoWriter {
 public:
  // How one payload went. `error` is the errno of a failed write (0 when the
  // write went through or met a full FIFO; -1 for a write that took no bytes).
  struct Outcome {
    std::size_t frames_written = 0;
    std::size_t frames_dropped = 0;
    int error = 0;
  };

  // `fd` stays owned by the caller and must outlive the writer. A rate or
  // channel count of 0 counts as 48000 Hz or one channel.
  MicFifoWriter(int fd, std::uint32_t rate, std::uint16_t channels);

  // Hands one payload on; `now` spaces out the measurements.
  Outcome write(std::span<const std::uint8_t> pcm, MonoTime now);

  // What the last measured write found and allowed, in frames: for timing
  // tools that look at what the level control did at a given moment.
  struct Level {
    std::size_t waiting = 0;   // in the FIFO before the write
    std::size_t standing = 0;  // lowest of the last 100-200 ms
    double allowed = 0;
    bool dry = false;          // the FIFO was found empty mid-stream
    std::size_t dropped = 0;   // left out of that write
  };
  const Level& level() const { return level_; }

  std::size_t frame_bytes() const { return frame_bytes_; }

 private:
  // Bytes waiting in the FIFO, or 0 when that cannot be known.
  std::size_t waiting_bytes() const;
  // Frames waiting at the lowest point of the last 100-200 ms: the part the
  // server has not needed, whatever the phone's packet timing.
  std::size_t standing_frames(std::size_t waiting, MonoTime now);
  // Frames waiting beyond what is allowed now (negative: fewer).
  double surplus_frames(std::size_t waiting, MonoTime now);
  void drop_spread(std::size_t count);
  // Writes `bytes` of scratch_ in atomic, whole-frame pieces; what a piece
  // cut inside a frame leaves of it goes to owed_.
  Outcome put(std::size_t bytes);

  int fd_;
  std::size_t frame_bytes_;
  std::size_t target_frames_, span_frames_, ceiling_frames_, dry_allowance_frames_;
  double decay_per_second_;
  std::vector<std::uint8_t> partial_;  // the start of a frame the next payload ends
  std::vector<std::uint8_t> owed_;     // the end of a frame the FIFO holds the start of
  std::vector<std::uint8_t> scratch_;
  double drop_credit_ = 0;
  MonoTime bucket_start_{};
  std::size_t bucket_min_ = 0, previous_min_ = 0;
  bool measured_ = false;
  MonoTime last_write_{};
  MonoTime steady_since_{};         // payloads no further apart than a packet or two since
  std::optional<MonoTime> dry_at_;  // when the FIFO was last found empty mid-stream
  double allowed_;                  // frames allowed to stand in the FIFO
  Level level_;
};

// A pipe source on the sound server fed through its FIFO. Destroying it
// unloads the module first, then closes the FIFO.
class PipeMic final : public MicSink {
 public:
  // Takes the loaded module and the FIFO opened for non-blocking writes, fed
  // `rate` Hz, `channels` channel s16le.
  PipeMic(LoadedModule module, UniqueFd fifo, std::uint32_t rate, std::uint16_t channels);
  ~PipeMic() override;
  PipeMic(const PipeMic&) = delete;
  PipeMic& operator=(const PipeMic&) = delete;

  // Writes through a MicFifoWriter. What it leaves out (a FIFO that holds
  // enough, or is full) is dropped silently; a failed write drops the rest
  // and, first in an episode, logs "mic fifo: {}" and becomes failure(). The
  // next payload is tried again either way; one that goes through (or meets
  // a full FIFO) ends the episode.
  void write_pcm(std::span<const std::uint8_t> pcm) override;
  std::string name() const override;
  std::optional<std::string> failure() const override { return failure_; }
  const std::string& module_id() const { return module_.id(); }
  const MicFifoWriter& writer() const { return writer_; }

 private:
  void fail(const std::string& why);

  LoadedModule module_;
  UniqueFd fifo_;
  MicFifoWriter writer_;
  std::optional<std::string> failure_;
};

// Loads the pipe source "merovane_mic" at `rate` Hz with `channels` channels
// (s16le) and opens its FIFO (mic_fifo_path). Fails with the error of
// mic_fifo_path when its folder is refused, with run_pactl's error when the
// module cannot be loaded, or with "opening {path}" (the module unloaded
// again) when the FIFO does not appear within about 1 s or cannot be
// opened. The FIFO is shrunk to hold about 170 ms of audio at `rate` and
// `channels`. Runs on the session's thread; waits at most about 1 s plus two
// pactl runs.
Result<std::unique_ptr<MicSink>> open_virtual_mic(std::uint32_t rate, std::uint16_t channels);

}  // namespace merovane
