/*
 * Runs one table of module, device and modinfo states through vcam_status and
 * v4l2loopback_installed. Each row builds its own fake sysfs and tool folder, so no state passes
 * from one row to the next.
 */
#include "vcam/linux/vcam_status.h"

#include <gtest/gtest.h>

#include "testkit/tool_dir.h"
#include "fake_sysfs.h"

namespace merovane {
namespace {

using testing::FakeSysfs;
using testkit::ToolDir;

constexpr const char* kNotInstalled =
    "v4l2loopback is not installed. Install the package v4l2loopback-dkms (Ubuntu/Debian/Arch) or "
    "akmod-v4l2loopback (Fedora), then press Set up.";

TEST(VcamStatus, Rules) {
  // Missing puts no modinfo in the tool folder at all, which must give the same answer as one that
  // fails.
  enum class Modinfo { Succeeds, Fails, Missing };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> devices;  // entry, name
    bool loaded;
    Modinfo modinfo;
    // An '@' in the detail stands for the fake /dev folder, whose path is known only once the
    // row's FakeSysfs exists.
    VcamStatus want;
  };
  // In the shared device row, "video10" sorts before "video2" because '1' is less than '2', so OBS
  // Cam is reported although video2 has the lower number. The row loaded without devices has no
  // modinfo, so the module folder alone must prove the module installed.
  const Case cases[] = {
      {"product device", {{"video2", "Dummy video device"}, {"video10", "Merovane Virtual Camera"}}, true,
       Modinfo::Succeeds, {true, "Merovane Virtual Camera (@/video10)", "none"}},
      {"shared device, byte order of paths", {{"video2", "Dummy video device"}, {"video10", "OBS Cam"}},
       true, Modinfo::Succeeds, {true, "OBS Cam (@/video10) - shared v4l2loopback device", "linux_setup"}},
      {"loaded without devices", {}, true, Modinfo::Missing,
       {false, "v4l2loopback is installed but not loaded", "linux_setup"}},
      {"installed, not loaded", {}, false, Modinfo::Succeeds,
       {false, "v4l2loopback is installed but not loaded", "linux_setup"}},
      {"modinfo fails", {}, false, Modinfo::Fails, {false, kNotInstalled, "linux_install"}},
      {"no modinfo", {}, false, Modinfo::Missing, {false, kNotInstalled, "linux_install"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSysfs fs;
    for (const auto& [entry, name] : c.devices) fs.add_entry(entry, name);
    if (c.loaded) fs.load_module();
    ToolDir tools;
    if (c.modinfo != Modinfo::Missing) {
      tools.script("modinfo", c.modinfo == Modinfo::Succeeds ? "echo filename: x.ko" : "echo nope >&2; exit 1");
    }
    fs.sys().search_path = tools.path();
    VcamStatus want = c.want;
    if (auto at = want.detail.find('@'); at != std::string::npos) want.detail.replace(at, 1, fs.sys().dev_root);
    EXPECT_EQ(vcam_status(fs.sys()), want);
    EXPECT_EQ(v4l2loopback_installed(fs.sys()), c.loaded || c.modinfo == Modinfo::Succeeds);
    // Checked only where modinfo exists and the module folder doesn't, so that the answer had to
    // come from modinfo.
    if (!c.loaded && c.modinfo != Modinfo::Missing) {
      EXPECT_EQ(tools.calls("modinfo").back(), std::vector<std::string>{"v4l2loopback"});
    }
  }
}

}  // namespace
}  // namespace merovane
