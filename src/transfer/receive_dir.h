#pragma once

#include <string>

namespace merovane {

// Name of the folder made below the download folder for received files.
inline constexpr const char* kProductFolder = "Merovane";

// The receive folder for a receive_dir setting: the setting unchanged when it
// holds more than white space; otherwise "Merovane" in the XDG download
// folder, else in HOME/Downloads, else in the temporary folder. Never fails
// and creates nothing. TransferState::receive_dir applies it to the current
// setting.
std::string receive_dir_for_setting(const std::string& setting);

// The download folder of the XDG user-directory settings ("user-dirs.dirs"
// in the configuration folder, $HOME expanded), else HOME/Downloads, else
// TMPDIR or "/tmp".
std::string download_folder();

}  // namespace merovane
