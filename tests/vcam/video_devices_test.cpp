/*
 * Checks how video devices are found in sysfs, how their names are cleaned up, and the order they
 * come in. The table test builds a fake tree for each row and compares the whole list, so order
 * counts as much as content; the last test calls the comparison directly on made-up paths. Devices
 * with the product word in their name come first, and paths decide the rest.
 */
#include "vcam/linux/video_devices.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "fake_sysfs.h"

namespace merovane {
namespace {

using testing::FakeSysfs;

struct Entry {
  std::string entry;
  // nullopt means no name file at all, which is not the same as an empty one.
  std::optional<std::string> name;
};

TEST(ListVideoDevices, OrderAndNames) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::vector<std::pair<std::string, std::string>> want;  // entry, name
  };
  const Case cases[] = {
      {"no entries", {}, {}},
      {"product name first",
       {{"video2", "Dummy video device"}, {"video10", "Merovane Virtual Camera\n"}},
       {{"video10", "Merovane Virtual Camera"}, {"video2", "Dummy video device"}}},
      {"paths compare byte by byte",
       {{"video2", "Dummy video device"}, {"video10", "OBS Cam"}, {"video1", "Other"}},
       {{"video1", "Other"}, {"video10", "OBS Cam"}, {"video2", "Dummy video device"}}},
      {"product word anywhere in the name wins over a smaller path",
       {{"video0", "Integrated"}, {"video7", "My Merovane cam"}},
       {{"video7", "My Merovane cam"}, {"video0", "Integrated"}}},
      {"names trimmed of white space, Unicode spaces too",
       {{"video3", " \t Cam A \xE2\x80\x83\n"}},
       {{"video3", "Cam A"}}},
      {"missing or non-UTF-8 name is empty",
       {{"video4", std::nullopt}, {"video5", "bad\xFF name"}},
       {{"video4", ""}, {"video5", ""}}},
      {"only entries named video*",
       {{"v4l-subdev0", "sub"}, {"media0", "m"}, {"video6", "six"}},
       {{"video6", "six"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSysfs fs;
    // Makes the row without entries an empty folder; the missing folder has its own test below.
    std::filesystem::create_directories(fs.sys().video4linux_dir());
    for (const Entry& e : c.entries) fs.add_entry(e.entry, e.name);
    std::vector<VideoDevice> want;
    // No device files are created, so the expected paths follow from the sysfs entries alone.
    for (const auto& [entry, name] : c.want) want.push_back({fs.dev(entry), name});
    EXPECT_EQ(list_video_devices(fs.sys()), want);
  }
}

TEST(ListVideoDevices, NoVideo4linuxFolder) {
  FakeSysfs fs;
  EXPECT_TRUE(list_video_devices(fs.sys()).empty());
}

TEST(DeviceOrder, IsAStrictOrder) {
  // Its path sorts after that of `other`, so only the product word can put it first.
  const VideoDevice ours{"/dev/video10", "Merovane Virtual Camera"};
  const VideoDevice ours_low{"/dev/video1", "Merovane 2"};
  const VideoDevice other{"/dev/video0", "Integrated"};
  const VideoDevice sub{"/dev/a/video0", ""};
  const VideoDevice dashed{"/dev/a-b/video0", ""};
  EXPECT_TRUE(device_order(ours, other));
  EXPECT_FALSE(device_order(other, ours));
  // Both names hold the product word, so the path decides: "video1" is a prefix of "video10" and
  // comes first.
  EXPECT_TRUE(device_order(ours_low, ours));
  // A device must not come before itself; sorting with a comparison that breaks this is undefined.
  EXPECT_FALSE(device_order(ours, ours));
  // Component by component: "a" before "a-b", though '-' sorts before '/'.
  EXPECT_TRUE(device_order(sub, dashed));
  EXPECT_FALSE(device_order(dashed, sub));
}

}  // namespace
}  // namespace merovane
