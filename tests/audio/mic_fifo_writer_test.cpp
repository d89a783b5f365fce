// The microphone's FIFO writer against a real pipe whose reading end the
// test drains the way a sound server would, on a simulated clock.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "audio/linux/pipe_mic.h"
#include "base/fd.h"

namespace merovane {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;

struct Pipe {
  UniqueFd read, write;
  explicit Pipe(int bytes) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
    EXPECT_GE(::fcntl(write.get(), F_SETPIPE_SZ, bytes), bytes);
  }
  std::size_t waiting() const {
    int n = 0;
    ::ioctl(read.get(), FIONREAD, &n);
    return static_cast<std::size_t>(n);
  }
  std::vector<std::uint8_t> take(std::size_t at_most) {
    std::vector<std::uint8_t> out(at_most);
    const ssize_t n = ::read(read.get(), out.data(), out.size());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
};

// Frame f holds f's low 15 bits on channel 0 (a positive sample), its high
// bits on channel 1 and f + c on channel c >= 2 (negative samples), so that
// every frame tells its number and whether its channels are in place.
std::uint16_t counted_sample(std::uint64_t f, unsigned c) {
  if (c == 0) return static_cast<std::uint16_t>(f & 0x7FFF);
  if (c == 1) return static_cast<std::uint16_t>(0x8000 | ((f >> 15) & 0x7FFF));
  return static_cast<std::uint16_t>(0x8000 | ((f + c) & 0x7FFF));
}

std::vector<std::uint8_t> counted_frames(std::uint64_t first, std::size_t frames, unsigned channels) {
  std::vector<std::uint8_t> out;
  for (std::uint64_t f = first; f < first + frames; ++f) {
    for (unsigned c = 0; c < channels; ++c) {
      const std::uint16_t v = counted_sample(f, c);
      out.push_back(static_cast<std::uint8_t>(v & 0xFF));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  }
  return out;
}

// Reads back what the pipe got as counted frames: their numbers, in order.
// Fails the test at the first frame that is not whole, in place and after
// the one before (mono streams tell only 15 bits: no gap may reach 2^15).
class FrameReader {
 public:
  explicit FrameReader(unsigned channels) : channels_(channels) {}
  void add(const std::vector<std::uint8_t>& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    const std::size_t fb = 2 * channels_;
    std::size_t at = 0;
    for (; at + fb <= bytes_.size() && !broken_; at += fb) {
      auto sample = [&](unsigned c) { return static_cast<std::uint16_t>(bytes_[at + 2 * c] | (bytes_[at + 2 * c + 1] << 8)); };
      std::uint64_t f = sample(0);
      if (channels_ >= 2) {
        f |= std::uint64_t{sample(1) & 0x7FFFu} << 15;
      } else if (!frames_.empty()) {
        f |= frames_.back() & ~std::uint64_t{0x7FFF};
        if (f <= frames_.back()) f += 0x8000;
      }
      bool whole = sample(0) < 0x8000 && (!frames_.empty() ? f > frames_.back() : true);
      for (unsigned c = 1; c < channels_; ++c) whole = whole && sample(c) == counted_sample(f, c);
      if (!whole) {
        ADD_FAILURE() << "frame " << frames_.size() << " after frame "
                      << (frames_.empty() ? 0 : frames_.back()) << " is not whole or out of order";
        broken_ = true;
        return;
      }
      frames_.push_back(f);
    }
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  const std::vector<std::uint64_t>& frames() const { return frames_; }
  bool broken() const { return broken_; }
  std::size_t loose_bytes() const { return bytes_.size(); }

 private:
  unsigned channels_;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint64_t> frames_;
  bool broken_ = false;
};

// A payload may end inside a frame and the FIFO may be full at any byte:
// whatever reaches the server is whole frames in order, on every channel.
TEST(MicFifoWriter, WritesAndDropsWholeFramesOnly) {
  struct Case {
    unsigned channels;
    std::vector<std::size_t> payload_bytes;  // repeated
    std::size_t read_bytes;                  // what the "server" takes per payload
  };
  const Case cases[] = {
      {1, {961, 959}, 700},
      {1, {7, 1, 2000}, 611},
      {2, {1919, 1921, 3}, 900},
      {3, {1001, 999, 5}, 500},
      {5, {4801, 4799}, 3001},
      {6, {5761, 17, 5743}, 4099},
      {6, {4097}, 2047},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, payloads of " << c.payload_bytes[0] << " bytes");
    Pipe pipe(4096);  // a page, so that the FIFO is often full mid-payload
    MicFifoWriter writer(pipe.write.get(), kRate, static_cast<std::uint16_t>(c.channels));
    FrameReader reader(c.channels);
    const std::size_t fb = 2 * c.channels;
    const std::vector<std::uint8_t> stream = counted_frames(0, 200000 / fb, c.channels);
    std::size_t at = 0, written = 0, dropped = 0;
    auto now = MonoTime{};
    for (std::size_t i = 0; at < stream.size(); ++i) {
      const std::size_t len = std::min(c.payload_bytes[i % c.payload_bytes.size()], stream.size() - at);
      const auto out = writer.write(std::span(stream).subspan(at, len), now);
      ASSERT_EQ(out.error, 0);
      written += out.frames_written;
      dropped += out.frames_dropped;
      at += len;
      now += 10ms;
      reader.add(pipe.take(c.read_bytes));
      ASSERT_FALSE(reader.broken());
    }
    while (pipe.waiting() > 0) reader.add(pipe.take(4096));
    EXPECT_FALSE(reader.broken());
    EXPECT_EQ(reader.loose_bytes(), 0u);
    EXPECT_GT(dropped, 0u) << "the FIFO never ran full";
    EXPECT_EQ(reader.frames().size(), written);
    EXPECT_EQ(written + dropped, stream.size() / fb);
    EXPECT_TRUE(std::is_sorted(reader.frames().begin(), reader.frames().end()));
  }
}

// A sound server that reads the FIFO at its own clock (PipeWire, as
// measured): a quantum of 512 frames every 512/48000 s, or what waits when
// that is less (the server ran short). The phone's 10 ms payloads
// come at its own clock, each up to 4 ms late. Everything runs on a
// simulated clock.
struct ServerRun {
  std::size_t worst_waiting_ms = 0;  // after the first second (after the burst in a burst run)
  std::size_t longest_cut = 0;       // frames missing in a row, after the first second
  std::size_t short_reads = 0;       // quanta the server found short, after the first second
  std::size_t dropped_late = 0;      // frames the writer left out after the first second
  std::size_t settled_ms = 0;        // time from the burst until the FIFO held under 30 ms
};

// `plain` writes each payload whole, as far as it fits, for comparison.
ServerRun run_server(double phone_speed, bool burst, bool plain = false) {
  // Stereo, so that the frame numbers span the burst's gap.
  constexpr std::size_t kQuantum = 512, kPayload = 480, kFrameBytes = 4;
  constexpr auto kLength = 60s;
  Pipe pipe(32768);
  MicFifoWriter writer(pipe.write.get(), kRate, 2);
  FrameReader reader(2);
  ServerRun run;
  const auto t0 = MonoTime{};
  using Dur = MonoClock::duration;
  const auto period = std::chrono::duration_cast<Dur>(std::chrono::duration<double>(0.01 / phone_speed));
  const auto quantum = std::chrono::duration_cast<Dur>(std::chrono::duration<double>(kQuantum / 48000.0));
  const auto outage_start = t0 + 3s, outage_end = t0 + 6s;
  const auto settled_from = burst ? outage_end + 1s : t0 + 1s;
  std::uint64_t next_payload = 0;
  std::uint32_t jitter_seed = 1;
  auto arrival = t0;
  auto next_read = t0 + quantum;
  std::optional<MonoTime> settled;
  while (arrival < t0 + kLength) {
    if (next_read <= arrival) {
      const bool counts = next_read >= settled_from;
      const std::size_t waiting = pipe.waiting();
      run.short_reads += counts && waiting < kQuantum * kFrameBytes;
      reader.add(pipe.take(kQuantum * kFrameBytes));
      next_read += quantum;
      continue;
    }
    const auto now = arrival;
    const std::size_t waiting_ms = pipe.waiting() / kFrameBytes * 1000 / kRate;
    if (now >= settled_from) run.worst_waiting_ms = std::max(run.worst_waiting_ms, waiting_ms);
    if (burst && now >= outage_end && !settled && waiting_ms < 30) settled = now;
    const auto payload = counted_frames(next_payload * kPayload, kPayload, 2);
    std::size_t dropped = 0;
    if (plain) {
      const ssize_t n = ::write(pipe.write.get(), payload.data(), payload.size());
      dropped = payload.size() / kFrameBytes - (n > 0 ? static_cast<std::size_t>(n) / kFrameBytes : 0);
    } else {
      dropped = writer.write(payload, now).frames_dropped;
    }
    if (now >= settled_from) run.dropped_late += dropped;
    ++next_payload;
    jitter_seed = jitter_seed * 1103515245u + 12345u;
    const auto taken = t0 + period * static_cast<std::int64_t>(next_payload);
    const bool held = burst && taken >= outage_start && taken < outage_end;
    arrival = held ? outage_end : taken + std::chrono::microseconds((jitter_seed >> 8) % 4000);
    arrival = std::max(arrival, now);
  }
  const auto& frames = reader.frames();
  for (std::size_t i = 1; i < frames.size(); ++i) {
    // Only what was sent after the first second (or after the burst's
    // backlog) is judged.
    const std::uint64_t from = burst ? 6 * 100 * kPayload + 100 * kPayload : 100 * kPayload;
    if (frames[i - 1] >= from) run.longest_cut = std::max<std::size_t>(run.longest_cut, frames[i] - frames[i - 1] - 1);
  }
  if (settled) {
    run.settled_ms = static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*settled - outage_end).count());
  }
  return run;
}

// A fast phone clock makes the FIFO longer for good unless frames go: they
// go one at a time, and what waits stays short without the server running
// short. A slow clock makes the server run short now and then, whatever the
// writer does: it leaves nothing out then, so that happens no more often
// than with a writer that writes everything. After a burst the backlog is
// gone within a second and the stream that follows is whole.
TEST(MicFifoWriter, KeepsWhatWaitsShortWhateverThePhoneClock) {
  struct Case {
    const char* name;
    double speed;
    bool burst;
  };
  for (const Case& c : {Case{"+0.1 %", 1.001, false}, Case{"exact", 1.0, false}, Case{"-0.1 %", 0.999, false},
                        Case{"+0.1 % after a burst", 1.001, true}, Case{"-0.1 % after a burst", 0.999, true},
                        Case{"+1 %", 1.01, false}}) {
    SCOPED_TRACE(c.name);
    const ServerRun run = run_server(c.speed, c.burst);
    EXPECT_LE(run.worst_waiting_ms, 30u);
    EXPECT_LE(run.longest_cut, 1u) << "a block was cut";
    if (c.speed >= 1.0) {
      EXPECT_EQ(run.short_reads, 0u);
    } else if (!c.burst) {
      const ServerRun plain = run_server(c.speed, c.burst, true);
      EXPECT_GT(plain.short_reads, 0u);
      EXPECT_LE(run.short_reads, plain.short_reads);
      EXPECT_EQ(run.dropped_late, 0u);
    }
    if (c.burst) {
      EXPECT_LE(run.settled_ms, 1000u);
    }
  }
}

// A server that starts reading takes all there is at first (the FIFO is
// empty at every write), then stalls for a moment while its recorder
// connects: that start is no server running dry, so the level it leaves is
// brought down to a few milliseconds within a second instead of standing.
TEST(MicFifoWriter, TheLevelAStreamStartsWithDoesNotStand) {
  constexpr std::size_t kQuantum = 512, kPayload = 480, kFrameBytes = 2;
  Pipe pipe(16384);
  MicFifoWriter writer(pipe.write.get(), kRate, 1);
  const auto t0 = MonoTime{};
  const auto quantum =
      std::chrono::duration_cast<MonoClock::duration>(std::chrono::duration<double>(kQuantum / 48000.0));
  auto next_read = t0 + quantum;
  std::size_t lowest_late_ms = ~std::size_t{0};
  for (std::uint64_t p = 0; p < 300; ++p) {
    const auto now = t0 + 10ms * static_cast<std::int64_t>(p);
    for (; next_read <= now; next_read += quantum) {
      const bool stalled = next_read >= t0 + 200ms && next_read < t0 + 215ms;
      if (!stalled) (void)pipe.take(kQuantum * kFrameBytes);
    }
    if (now >= t0 + 1500ms) lowest_late_ms = std::min(lowest_late_ms, pipe.waiting() / kFrameBytes * 1000 / kRate);
    (void)writer.write(counted_frames(p * kPayload, kPayload, 1), now);
  }
  EXPECT_LE(lowest_late_ms, 8u);
}

}  // namespace
}  // namespace merovane
