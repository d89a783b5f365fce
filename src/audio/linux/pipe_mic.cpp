#include "audio/linux/pipe_mic.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "audio/linux/runtime_dir.h"
#include "audio/linux/sound_names.h"
#include "base/clock.h"
#include "base/log.h"

namespace merovane {

namespace {

constexpr int kFifoWaitAttempts = 50;
constexpr auto kFifoWaitStep = std::chrono::milliseconds(20);

// What piles up in the FIFO while nobody records is played late once an
// application starts recording (PipeWire reads it all, for good), so the
// FIFO holds only about this much; the full-FIFO rule drops the rest. Less
// than a page (4 KiB) made PipeWire insert silence.
constexpr std::uint64_t kFifoMillis = 170;

void shrink_fifo(int fd, std::uint32_t rate, std::uint16_t channels) {
  const std::uint64_t bytes = std::uint64_t{rate} * channels * 2 * kFifoMillis / 1000;
  const int current = ::fcntl(fd, F_GETPIPE_SZ);
  // The kernel rounds up to a power-of-two number of pages.
  if (current > 0 && bytes < static_cast<std::uint64_t>(current)) {
    (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::max<std::uint64_t>(bytes, 4096)));
  }
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// PipeWire reads the FIFO in its own quanta at its own clock, so whatever
// the FIFO holds beyond what those reads need is latency, for good. This
// much, at the lowest point between reads, lets a packet come a few
// milliseconds late before the server runs dry (and plays silence); a
// recorder there hears the phone about 30 ms later than this (the server's
// quantum, the phone's packet period, the recorder's own buffer).
constexpr auto kStandingTarget = std::chrono::milliseconds(6);
// The surplus over what is allowed at which the most frames are left out,
// and that most: one in ten plays a burst's backlog about 10 % faster until
// it is gone, instead of cutting a block out of it.
constexpr auto kSpreadSpan = std::chrono::milliseconds(20);
constexpr double kMaxDropShare = 0.1;
// Above this the FIFO takes nothing more: a backlog longer than spreading
// can absorb within a second or so, or nobody records.
constexpr auto kCeiling = std::chrono::milliseconds(60);
// The lowest fill is taken over the last one or two of these.
constexpr auto kMeasureBucket = std::chrono::milliseconds(100);
// A server that ran dry (the phone's clock is slow) plays a quantum of
// silence, after which the FIFO holds that much more for a while; leaving
// it out would only make the server run dry again sooner. So for a moment
// after the FIFO was found empty in a steady stream (payloads no further
// apart than kSteadyGap: a burst after an outage is real backlog) the
// level allowed rises with the level found, by up to kDryAllowance, and then
// sinks back to the target by kAllowanceDecay a second, slower than a phone
// clock 0.1 % slow empties the FIFO.
constexpr auto kSteadyGap = std::chrono::milliseconds(25);
constexpr auto kDryWindow = std::chrono::milliseconds(400);
constexpr auto kDryAllowance = std::chrono::milliseconds(25);
constexpr double kAllowanceDecay = 0.0005;  // seconds per second

// No reader: a write would fail with EPIPE (and so shows the failure).
bool reader_gone(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

}  // namespace

MicFifoWriter::MicFifoWriter(int fd, std::uint32_t rate, std::uint16_t channels)
    : fd_(fd), frame_bytes_(2 * std::size_t{channels == 0 ? std::uint16_t{1} : channels}) {
  const std::uint64_t hz = rate == 0 ? 48000 : rate;
  auto frames = [hz](std::chrono::milliseconds d) {
    return static_cast<std::size_t>(hz * static_cast<std::uint64_t>(d.count()) / 1000);
  };
  target_frames_ = frames(kStandingTarget);
  span_frames_ = std::max<std::size_t>(1, frames(kSpreadSpan));
  ceiling_frames_ = frames(kCeiling);
  dry_allowance_frames_ = frames(kDryAllowance);
  decay_per_second_ = kAllowanceDecay * static_cast<double>(hz);
  allowed_ = static_cast<double>(target_frames_);
}

std::size_t MicFifoWriter::waiting_bytes() const {
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

std::size_t MicFifoWriter::standing_frames(std::size_t waiting, MonoTime now) {
  if (!measured_ || now - bucket_start_ >= kMeasureBucket) {
    previous_min_ = measured_ ? bucket_min_ : waiting;
    bucket_min_ = waiting;
    bucket_start_ = now;
    measured_ = true;
  }
  bucket_min_ = std::min(bucket_min_, waiting);
  return std::min(bucket_min_, previous_min_);
}

double MicFifoWriter::surplus_frames(std::size_t waiting, MonoTime now) {
  const bool steady = measured_ && now - last_write_ <= kSteadyGap;
  const double since = measured_ ? std::chrono::duration<double>(now - last_write_).count() : 0;
  if (waiting == 0 && steady) dry_at_ = now;
  const auto standing = static_cast<double>(standing_frames(waiting, now));
  last_write_ = now;
  const auto target = static_cast<double>(target_frames_);
  if (dry_at_ && now - *dry_at_ < kDryWindow) {
    allowed_ = std::max(allowed_, std::min(standing, target + static_cast<double>(dry_allowance_frames_)));
  } else {
    // Not with the level: a level that dips with the server's reads and
    // comes back is no surplus.
    allowed_ = std::max(target, allowed_ - decay_per_second_ * since);
  }
  return standing - allowed_;
}

// Leaves out `count` frames of the whole frames in scratch_, evenly spaced.
void MicFifoWriter::drop_spread(std::size_t count) {
  const std::size_t frames = scratch_.size() / frame_bytes_;
  std::uint8_t* data = scratch_.data();
  std::size_t out = 0, in = 0;
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t skip = (2 * j + 1) * frames / (2 * count);
    const std::size_t keep = (skip - in) * frame_bytes_;
    std::memmove(data + out, data + in * frame_bytes_, keep);
    out += keep;
    in = skip + 1;
  }
  const std::size_t rest = (frames - in) * frame_bytes_;
  std::memmove(data + out, data + in * frame_bytes_, rest);
  scratch_.resize(out + rest);
}

MicFifoWriter::Outcome MicFifoWriter::put(std::size_t bytes) {
  // Up to PIPE_BUF bytes go in whole or not at all, so pieces of whole
  // frames never leave a frame half written.
  const std::size_t piece = std::max<std::size_t>(PIPE_BUF / frame_bytes_, 1) * frame_bytes_;
  Outcome out;
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::write(fd_, scratch_.data() + done, std::min(piece, bytes - done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      out.error = -1;
      break;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) out.error = err;
    break;
  }
  if (const std::size_t open = done % frame_bytes_; open != 0) {
    const auto* end = scratch_.data() + done;
    owed_.assign(end, end + (frame_bytes_ - open));
    done += frame_bytes_ - open;
  }
  out.frames_written = done / frame_bytes_;
  out.frames_dropped = scratch_.size() / frame_bytes_ - out.frames_written;
  return out;
}

MicFifoWriter::Outcome MicFifoWriter::write(std::span<const std::uint8_t> pcm, MonoTime now) {
  scratch_.assign(partial_.begin(), partial_.end());
  scratch_.insert(scratch_.end(), pcm.begin(), pcm.end());
  const std::size_t whole = scratch_.size() / frame_bytes_ * frame_bytes_;
  partial_.assign(scratch_.begin() + static_cast<std::ptrdiff_t>(whole), scratch_.end());
  scratch_.resize(whole);
  const std::size_t frames = whole / frame_bytes_;

  // The frame a cut write left open is finished before anything follows it.
  while (!owed_.empty()) {
    const ssize_t n = ::write(fd_, owed_.data(), owed_.size());
    if (n > 0) {
      owed_.erase(owed_.begin(), owed_.begin() + n);
      continue;
    }
    const int err = n == 0 ? -1 : errno;
    if (err == EINTR) continue;
    return {0, frames, err == EAGAIN || err == EWOULDBLOCK ? 0 : err};
  }
  if (frames == 0) return {};

  const std::size_t waiting = waiting_bytes() / frame_bytes_;
  std::size_t dropped = 0;
  if (const double surplus = surplus_frames(waiting, now); surplus > 0) {
    const double share = kMaxDropShare * std::min(surplus / static_cast<double>(span_frames_), 1.0);
    drop_credit_ += share * static_cast<double>(frames);
    const auto count = std::min(frames, static_cast<std::size_t>(drop_credit_));
    drop_credit_ -= static_cast<double>(count);
    if (count > 0) drop_spread(count);
    dropped += count;
  } else {
    drop_credit_ = 0;
  }

  const std::size_t room = ceiling_frames_ > waiting ? ceiling_frames_ - waiting : 0;
  const std::size_t keep = scratch_.size() / frame_bytes_;
  if (keep > room && !reader_gone(fd_)) {
    dropped += keep - room;
    scratch_.resize(room * frame_bytes_);
  }
  Outcome out = put(scratch_.size());
  out.frames_dropped += dropped;
  return out;
}

PipeMic::PipeMic(LoadedModule module, UniqueFd fifo, std::uint32_t rate, std::uint16_t channels)
    : module_(std::move(module)), fifo_(std::move(fifo)), writer_(fifo_.get(), rate, channels) {}

// The server must stop reading before the FIFO goes, so unload comes first.
PipeMic::~PipeMic() {
  module_.unload();
  fifo_.reset();
}

void PipeMic::write_pcm(std::span<const std::uint8_t> pcm) {
  const MicFifoWriter::Outcome out = writer_.write(pcm, mono_now());
  if (out.error == -1) return fail("failed to write whole buffer");
  if (out.error != 0) return fail(errno_text(out.error));
  // Written, or dropped because the FIFO holds enough: dropping is the price
  // of never delaying the session, and the server is still there, so a
  // failure episode is over.
  failure_.reset();
}

// Once per episode: a gone server fails every packet, 100 a second.
void PipeMic::fail(const std::string& why) {
  if (failure_) return;
  log_warn(log_target::audio, "mic fifo: {}", why);
  failure_ = "mic fifo: " + why;
}

std::string PipeMic::name() const { return std::string(kMicDescription); }

Result<std::unique_ptr<MicSink>> open_virtual_mic(std::uint32_t rate, std::uint16_t channels) {
  auto fifo_path = mic_fifo_path();
  if (!fifo_path.ok()) return std::move(fifo_path).take_error();
  const std::string path = std::move(fifo_path).value();
  // Before the FIFO: another running instance's is no leftover.
  MEROVANE_ASSIGN_OR_RETURN(auto claim, DeviceClaim::take(kMicSourceName));
  // The pipe source refuses a path that exists (and PulseAudio then also
  // deletes it and damages its own stdin), so a leftover goes first.
  ::unlink(path.c_str());

  auto module = LoadedModule::load(
      {
          "module-pipe-source",
          "source_name=" + std::string(kMicSourceName),
          "file=" + path,
          "format=s16le",
          "rate=" + std::to_string(rate),
          "channels=" + std::to_string(channels),
          std::string(kMicSourceProperties),
      },
      std::nullopt, std::move(claim));
  if (!module.ok()) return std::move(module).take_error();

  for (int attempt = 0; attempt < kFifoWaitAttempts && !path_exists(path); ++attempt) {
    sleep_for(kFifoWaitStep);
  }
  UniqueFd fifo(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fifo) {
    const int err = errno;
    module->unload();
    return Error("opening " + path, errno_error(err));
  }
  shrink_fifo(fifo.get(), rate, channels);
  log_info(log_target::audio, "virtual mic ready (module {})", module->id());
  return std::unique_ptr<MicSink>(std::make_unique<PipeMic>(std::move(*module), std::move(fifo), rate, channels));
}

}  // namespace merovane
