#include "audio/linux/pipe_mic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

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

}  // namespace

PipeMic::PipeMic(LoadedModule module, UniqueFd fifo)
    : module_(std::move(module)), fifo_(std::move(fifo)) {}

// The server must stop reading before the FIFO goes, so unload comes first.
PipeMic::~PipeMic() {
  module_.unload();
  fifo_.reset();
}

void PipeMic::write_pcm(std::span<const std::uint8_t> pcm) {
  while (!pcm.empty()) {
    const ssize_t n = ::write(fifo_.get(), pcm.data(), pcm.size());
    if (n > 0) {
      pcm = pcm.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return fail("failed to write whole buffer");
    const int err = errno;
    if (err == EINTR) continue;
    // A full FIFO: dropping is the price of never delaying the session. It
    // also shows the server still reads, so a failure episode is over.
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    return fail(errno_text(err));
  }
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
  // The pipe source refuses a path that exists (and PulseAudio then also
  // deletes it and damages its own stdin), so a leftover goes first.
  ::unlink(path.c_str());

  auto module = LoadedModule::load({
      "module-pipe-source",
      "source_name=" + std::string(kMicSourceName),
      "file=" + path,
      "format=s16le",
      "rate=" + std::to_string(rate),
      "channels=" + std::to_string(channels),
      std::string(kMicSourceProperties),
  });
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
  return std::unique_ptr<MicSink>(std::make_unique<PipeMic>(std::move(*module), std::move(fifo)));
}

}  // namespace merovane
