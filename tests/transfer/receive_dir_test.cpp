/*
 * Checks how the receive folder is chosen: a non-blank setting wins, then the download entry in
 * user-dirs.dirs, then Downloads under the home folder. Both environment variables point into
 * temporary folders, so the real user's settings play no part.
 */
#include "transfer/receive_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/temp_dir.h"

namespace merovane {
namespace {

using testkit::ScopedEnv;
using testkit::TempDir;
namespace fs = std::filesystem;

class ReceiveDir : public testing::Test {
 protected:
  // The folders are declared before the variables that use their paths, so they exist first and
  // are destroyed last.
  TempDir home;
  TempDir config;
  ScopedEnv home_env{"HOME", home.str()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", config.str()};
  void user_dirs(std::string_view text) { std::ofstream(config.path() / "user-dirs.dirs") << text; }
};

// Even the trailing space survives, a relative path stays relative, and no "Merovane" subfolder is
// added.
TEST_F(ReceiveDir, NonBlankSettingIsUsedUnchanged) {
  EXPECT_EQ(receive_dir_for_setting("/data/in "), "/data/in ");
  EXPECT_EQ(receive_dir_for_setting("relative"), "relative");
}

TEST_F(ReceiveDir, BlankSettingUsesTheXdgDownloadFolder) {
  user_dirs("# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
            "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n");
  // The last three bytes are U+3000, the ideographic space, so blank covers more than ASCII
  // whitespace.
  EXPECT_EQ(receive_dir_for_setting(" \t\xe3\x80\x80"), home.str() + "/Telechargements/Merovane");
  user_dirs("XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  EXPECT_EQ(receive_dir_for_setting(""), "/srv/dl/Merovane");
}

// A file without the entry and no file at all lead to the same fallback.
TEST_F(ReceiveDir, WithoutADownloadEntryUsesHomeDownloads) {
  user_dirs("XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  EXPECT_EQ(receive_dir_for_setting(""), home.str() + "/Downloads/Merovane");
  fs::remove(config.path() / "user-dirs.dirs");
  EXPECT_EQ(receive_dir_for_setting("   "), home.str() + "/Downloads/Merovane");
}

// This inner variable overrides the fixture's for the test, and the relative value is ignored in
// favour of .config under the home folder.
TEST_F(ReceiveDir, RelativeConfigHomeFallsBackToDotConfig) {
  ScopedEnv relative{"XDG_CONFIG_HOME", "cfg"};
  fs::create_directories(home.path() / ".config");
  std::ofstream(home.path() / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n";
  EXPECT_EQ(receive_dir_for_setting(""), home.str() + "/dl/Merovane");
}

}  // namespace
}  // namespace merovane
