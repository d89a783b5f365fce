#pragma once

#include <string>

namespace merovane {

struct CoreState;

// Name of the folder made below the download folder for received files.
inline constexpr const char* kProductFolder = "Merovane";

// The receive folder: the receive_dir setting unchanged when it holds more
// than white space; otherwise "Merovane" in the XDG download folder, else in
// HOME/Downloads, else in the temporary folder. Never fails and creates
// nothing; takes the settings lock only to copy the setting.
std::string effective_receive_dir(CoreState& core);

// The same rule for a given setting text.
std::string receive_dir_for_setting(const std::string& setting);

// The download folder of the XDG user-directory settings ("user-dirs.dirs"
// in the configuration folder, $HOME expanded), else HOME/Downloads, else
// TMPDIR or "/tmp".
std::string download_folder();

}  // namespace merovane
