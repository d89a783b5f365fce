#pragma once

#include <string>
#include <string_view>

namespace merovane {

// Where the audio bridge keeps its files (the microphone's FIFO, the module
// owner marks): $XDG_RUNTIME_DIR when set (unchanged), else $TMPDIR when
// set, else "/tmp"; then `name` as one more path component.
std::string audio_runtime_path(std::string_view name);

}  // namespace merovane
