/*
 * Checks that join_path puts one slash between folder and name: a slash ending the folder is not
 * doubled, and an empty folder adds none, so the name stays relative.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace merovane {
namespace {

TEST(JoinPath, OneSlashBetweenFolderAndName) {
  struct Case {
    const char* folder;
    const char* name;
    const char* joined;
  };
  for (const Case& c : {Case{"/home/u", ".config", "/home/u/.config"}, Case{"/home/u/", ".config", "/home/u/.config"},
                        Case{"/", "tmp", "/tmp"}, Case{"", "settings.json", "settings.json"},
                        Case{"rel", "a b", "rel/a b"}}) {
    EXPECT_EQ(join_path(c.folder, c.name), c.joined) << c.folder << " + " << c.name;
  }
}

}  // namespace
}  // namespace merovane
