#include "audio/linux/runtime_dir.h"

#include <unistd.h>

#include "audio/linux/sound_names.h"
#include "base/file.h"
#include "base/path.h"
#include "base/user_dirs.h"

namespace merovane {

Result<std::string> audio_runtime_dir() {
  // A relative value would put the FIFO wherever the program was started.
  if (std::string runtime = env_text("XDG_RUNTIME_DIR"); runtime.starts_with('/')) return runtime;
  // The temporary folder is everyone's: a shared name there could be a FIFO
  // anyone can read, or one planted first, or a lock another user holds.
  std::string own = join_path(temp_folder(), "merovane-" + std::to_string(::geteuid()));
  if (auto made = make_private_folder(own); !made.ok()) return std::move(made).take_error();
  return own;
}

Result<std::string> audio_runtime_path(std::string_view name) {
  auto dir = audio_runtime_dir();
  if (!dir.ok()) return dir;
  return join_path(*dir, name);
}

Result<std::string> mic_fifo_path() { return audio_runtime_path(kMicFifoName); }

}  // namespace merovane
