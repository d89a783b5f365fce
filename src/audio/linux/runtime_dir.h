#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace merovane {

// The folder of the audio bridge's files (the microphone's FIFO, the module
// owner marks and their guard lock), which no other local user may read,
// plant or hold: $XDG_RUNTIME_DIR when it is an absolute path (unchanged:
// the login manager made it the user's own), otherwise the private folder
// "merovane-{uid}" in the temporary folder ($TMPDIR when set and not empty,
// else "/tmp"), made by make_private_folder. Fails with its error when that
// folder is not this user's own.
Result<std::string> audio_runtime_dir();

// `name` as one more path component of audio_runtime_dir().
Result<std::string> audio_runtime_path(std::string_view name);

// Where the microphone's FIFO lives: "merovane-mic.fifo" in the audio
// runtime folder.
Result<std::string> mic_fifo_path();

}  // namespace merovane
