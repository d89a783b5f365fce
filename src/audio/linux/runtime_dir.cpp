/*
 * Reads the environment afresh on each call, so callers agree on the folder only while those
 * variables stay unchanged in the process.
 */
#include "audio/linux/runtime_dir.h"

#include <cstdlib>
#include <filesystem>

namespace merovane {

std::string audio_runtime_path(std::string_view name) {
  std::filesystem::path dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr) {
    dir = runtime;
  } else if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr) {
    dir = tmp;
  } else {
    dir = "/tmp";
  }
  return (dir / name).string();
}

}  // namespace merovane
