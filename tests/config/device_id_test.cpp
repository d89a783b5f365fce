/*
 * Checks that the device id is created once, stored under the XDG config folder and read back on
 * later starts. Usable content wins over generation, blank or invalid content is replaced, and a
 * path that cannot be written yields a new id per call.
 */
#include "config/device_id.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/file.h"
#include "testkit/temp_dir.h"

namespace merovane {
namespace {

namespace fs = std::filesystem;

class DeviceId : public testing::Test {
 protected:
  testkit::TempDir dir;
  // Must stay below dir, since members are initialised in declaration order and this one uses its
  // path.
  testkit::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.str()};
  std::string path() const { return (dir.path() / "Merovane" / "device-id").string(); }
};

TEST_F(DeviceId, FirstStartMakesTwelveHexDigitsAndKeepsThem) {
  const std::string id = load_device_id();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
  EXPECT_EQ(read_file(path()).value(), id);
  EXPECT_EQ(load_device_id(), id);
}

TEST_F(DeviceId, FileContentIsTrimmedButOtherwiseTakenAsIs) {
  struct Case {
    const char* content;
    const char* id;
  };
  // The last case is wrapped in U+00A0 and U+3000, so trimming covers Unicode spaces too. Its
  // literal is split because \xa0 would otherwise swallow the hex digits after it.
  const Case cases[] = {
      {"abc123\n", "abc123"},
      {"  Some ID With Spaces  ", "Some ID With Spaces"},
      {"\xc2\xa0" "0123456789abcdef0123\xe3\x80\x80", "0123456789abcdef0123"},
  };
  for (const auto& c : cases) {
    fs::create_directories(dir.path() / "Merovane");
    ASSERT_TRUE(write_file(path(), c.content).ok());
    EXPECT_EQ(load_device_id(), c.id);
    EXPECT_EQ(read_file(path()).value(), c.content) << "the file is not rewritten";
  }
}

TEST_F(DeviceId, BlankOrInvalidFileIsReplacedByANewId) {
  for (const char* content : {"", " \n\t ", "\xff\xfe"}) {
    fs::create_directories(dir.path() / "Merovane");
    ASSERT_TRUE(write_file(path(), content).ok());
    const std::string id = load_device_id();
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(read_file(path()).value(), id);
  }
}

TEST_F(DeviceId, UnwritableFolderGivesAFreshIdEachStart) {
  // A folder in the file's place cannot be read or replaced, even by root.
  fs::create_directories(path());
  const std::string a = load_device_id(), b = load_device_id();
  EXPECT_EQ(a.size(), 12u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace merovane
