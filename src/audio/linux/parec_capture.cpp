/*
 * Records a sink's monitor through a parec child and passes the sound on in fixed-size chunks from
 * a detached thread. Starting chooses or loads the sink, spawns parec and gives the read end of
 * its output to the thread. Releasing kills parec, which ends the stream and with it a blocked
 * read. Owner and thread share only the stop and ended flags, through shared pointers, so the
 * thread may outlive the capture.
 */
#include "audio/linux/parec_capture.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>
#include <utility>

#include "audio/linux/pactl.h"
#include "audio/linux/sound_names.h"
#include "base/log.h"
#include "base/thread.h"

namespace merovane {

namespace {

// Reads exactly buf.size() bytes; false at end of stream or on an error.
bool read_full(int fd, std::span<std::uint8_t> buf) {
  // A pipe may return less than asked for, so each read shrinks the view to the bytes still
  // missing.
  while (!buf.empty()) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      buf = buf.subspan(static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

ProcessSpec parec_spec(const std::string& device) {
  ProcessSpec spec;
  // The format is 48000 frames a second of two 16-bit samples, 192000 bytes, so the 20 ms asked
  // for are 3840 bytes.
  spec.argv = {"parec",          "-d",
               device,           "--raw",
               "--format=s16le", "--rate=48000",
               "--channels=2",   "--latency-msec=20",
               "--client-name=Merovane", "--stream-name=Phone speaker"};
  spec.in = ChildStdio::Inherit;
  spec.out = ChildStdio::Pipe;
  spec.err = ChildStdio::Null;
  return spec;
}

// What the capture thread owns; std::function needs a copyable callable.
struct LoopArgs {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> ended;
  UniqueFd pcm;
  SpeakerChunkSink offer;
};

std::string how_it_ended(const Result<std::optional<ExitStatus>>& reaped) {
  // No status is known when reaping failed or parec hadn't exited within the wait.
  if (!reaped.ok() || !reaped->has_value()) return "parec ended";
  const ExitStatus& s = **reaped;
  return s.signal != 0 ? "parec ended (signal " + std::to_string(s.signal) + ")"
                       : "parec ended (exit status " + std::to_string(s.code) + ")";
}

}  // namespace

ParecCapture::ParecCapture(std::string label)
    : label_(std::move(label)),
      stop_(std::make_shared<std::atomic<bool>>(false)),
      ended_(std::make_shared<std::atomic<bool>>(false)) {}

std::optional<std::string> ParecCapture::failure() {
  // An end after the stop flag is the release at work and no failure. A failure already found is
  // returned as it is, which keeps the warning to one per capture.
  if (failure_ || stop_->load() || !ended_->load()) return failure_;
  // The stream ends when parec exits (its server went away, say); it is
  // reaped here, on the owner's thread, to say how it ended.
  auto reaped = parec_.running() ? parec_.wait_for(std::chrono::milliseconds(100))
                                 : Result<std::optional<ExitStatus>>(std::optional<ExitStatus>{});
  failure_ = "speaker capture: " + how_it_ended(reaped);
  log_warn(log_target::audio, "{}", *failure_);
  return failure_;
}

ParecCapture::~ParecCapture() { stop_speaker_capture(*this); }

void speaker_capture_loop(std::shared_ptr<std::atomic<bool>> stop, UniqueFd pcm,
                          SpeakerChunkSink offer) {
  std::array<std::uint8_t, kSpeakerChunkBytes> buf{};
  // A capture released before this thread got to run offers nothing.
  if (stop->load()) return;
  while (read_full(pcm.get(), buf)) {
    // Each chunk is a copy, because the next read overwrites buf.
    if (!offer(std::vector<std::uint8_t>(buf.begin(), buf.end()))) return;
    if (stop->load()) return;
  }
}

void stop_speaker_capture(ParecCapture& capture) {
  // Set before the kill, so that the end of stream the kill causes finds the flag already up.
  capture.stop_->store(true);
  // Not running when the start failed before parec was spawned.
  if (capture.parec_.running()) {
    (void)capture.parec_.kill(SIGKILL);
    (void)capture.parec_.wait();
  }
  // The default goes back while the null sink is still loaded. Its own name is skipped, as that
  // sink is about to be unloaded.
  if (capture.previous_sink_ && *capture.previous_sink_ != kSpeakerSinkName) {
    (void)run_pactl({"set-default-sink", *capture.previous_sink_});
  }
  capture.previous_sink_.reset();
  capture.module_.reset();
}

// Once capture exists, an early return destroys it and so undoes the steps stored in it. Each step
// is therefore stored before the next one that can fail.
Result<std::unique_ptr<SpeakerCapture>> start_speaker_capture(bool mirror, SpeakerChunkSink offer) {
  std::unique_ptr<ParecCapture> capture;
  std::string device;
  if (mirror) {
    capture = std::make_unique<ParecCapture>(std::string(kMirrorLabel));
    // The default output's monitor by name: PipeWire answers
    // "@DEFAULT_MONITOR@" with the default source, the user's microphone.
    auto sink = run_pactl({"get-default-sink"});
    // An answer of "speakers" gives "speakers.monitor".
    device = sink.ok() && !sink->empty() ? *sink + ".monitor" : "@DEFAULT_MONITOR@";
  } else {
    // Claimed before anything on the server is changed, so a refusal leaves nothing to undo.
    MEROVANE_ASSIGN_OR_RETURN(auto claim, DeviceClaim::take(kSpeakerSinkName));
    auto previous = run_pactl({"get-default-sink"});
    // An empty answer names no sink to go back to.
    std::optional<std::string> previous_sink;
    if (previous.ok() && !previous->empty()) previous_sink = std::move(*previous);
    // The mark keeps the previous default where a start after a crash finds it.
    auto module = LoadedModule::load(
        {
            "module-null-sink",
            "sink_name=" + std::string(kSpeakerSinkName),
            "rate=48000",
            "channels=2",
            std::string(kSpeakerSinkProperties),
        },
        previous_sink, std::move(claim));
    if (!module.ok()) return std::move(module).take_error();
    capture = std::make_unique<ParecCapture>(std::string(kSpeakerLabel));
    capture->module_ = std::move(*module);
    capture->previous_sink_ = std::move(previous_sink);
    (void)run_pactl({"set-default-sink", std::string(kSpeakerSinkName)});
    device = std::string(kSpeakerSinkName) + ".monitor";
  }

  auto parec = spawn_process(parec_spec(device));
  if (!parec.ok()) return Error("parec not found: " + parec.error().message());
  // Stored before the thread starts, so a failed thread start still kills and reaps parec.
  capture->parec_ = std::move(*parec);

  auto args = std::make_shared<LoopArgs>(
      LoopArgs{capture->stop_, capture->ended_, std::move(capture->parec_.stdout_pipe()), std::move(offer)});
  auto thread = spawn_detached("speaker-capture", [args] {
    // The pipe and the callback are moved into the loop and are gone when it returns, before ended
    // is set. The ended flag stays in args because it is needed afterwards.
    speaker_capture_loop(std::move(args->stop), std::move(args->pcm), std::move(args->offer));
    args->ended->store(true);
  });
  if (!thread.ok()) return Error(thread.error().message());
  return std::unique_ptr<SpeakerCapture>(std::move(capture));
}

}  // namespace merovane
