#include "audio/linux/pipe_mic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "audio/linux/sound_names.h"
#include "base/clock.h"
#include "base/log.h"

namespace merovane {

namespace {

constexpr int kFifoWaitAttempts = 50;
constexpr auto kFifoWaitStep = std::chrono::milliseconds(20);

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
    if (n == 0) {
      log_warn(log_target::audio, "mic fifo: {}", "failed to write whole buffer");
      return;
    }
    const int err = errno;
    if (err == EINTR) continue;
    // A full FIFO: dropping is the price of never delaying the session.
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    log_warn(log_target::audio, "mic fifo: {}", errno_text(err));
    return;
  }
}

std::string PipeMic::name() const { return std::string(kMicDescription); }

std::string mic_fifo_path() {
  std::filesystem::path dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr) {
    dir = runtime;
  } else if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr) {
    dir = tmp;
  } else {
    dir = "/tmp";
  }
  return (dir / kMicFifoName).string();
}

Result<std::unique_ptr<MicSink>> open_virtual_mic(std::uint32_t rate, std::uint16_t channels) {
  const std::string path = mic_fifo_path();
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
  log_info(log_target::audio, "virtual mic ready (module {})", module->id());
  return std::unique_ptr<MicSink>(std::make_unique<PipeMic>(std::move(*module), std::move(fifo)));
}

}  // namespace merovane
