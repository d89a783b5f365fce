#include "vcam/linux/vcam_setup.h"

#include <gtest/gtest.h>

#include "testkit/tool_dir.h"
#include "base/process.h"
#include "fake_sysfs.h"

namespace merovane {
namespace {

using testing::FakeSysfs;
using testkit::ToolDir;

// For a loaded module. The second add names no device, so it can still work when /dev/video10 is
// refused. The closing "|| true" makes the script exit 0 even if both adds fail, which leaves the
// verdict to the status check afterwards.
constexpr const char* kLoadedScript =
    "v4l2loopback-ctl add -n 'Merovane Virtual Camera' -x 1 /dev/video10 2>/dev/null || "
    "v4l2loopback-ctl add -n 'Merovane Virtual Camera' -x 1 2>/dev/null || true";
// For a module not yet loaded. The && chain writes the two files under /etc only after modprobe
// has succeeded, and the second file repeats the same options for later loads.
constexpr const char* kModprobeScript =
    "modprobe v4l2loopback devices=1 video_nr=10 card_label=\"Merovane Virtual Camera\" exclusive_caps=1 "
    "max_buffers=2 && echo v4l2loopback > /etc/modules-load.d/merovane.conf && echo 'options v4l2loopback "
    "devices=1 video_nr=10 card_label=\"Merovane Virtual Camera\" exclusive_caps=1 max_buffers=2' > "
    "/etc/modprobe.d/merovane.conf";

TEST(VcamSetupScript, Texts) {
  EXPECT_EQ(*vcam_setup_script(kVcamLabel, true), kLoadedScript);
  EXPECT_EQ(*vcam_setup_script(kVcamLabel, false), kModprobeScript);
}

TEST(VcamSetupScript, RefusesLabelsThatLeaveTheirQuotes) {
  // The last entry is 32 characters, one more than the longest label accepted below.
  const std::string refused[] = {"",          "it's",       "say \"hi\"", "$(reboot)", "`id`",
                                 "a;b",       "a\nb",       "back\\slash", "a&b",       "a|b",
                                 "a>b",       "caf\xC3\xA9", std::string(32, 'x')};
  for (const auto& label : refused) {
    for (const bool loaded : {true, false}) {
      auto r = vcam_setup_script(label, loaded);
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error().message(), "unsafe device label");
    }
  }
  EXPECT_TRUE(vcam_setup_script("Cam-2 (test) v1.0_x", false).ok());
  EXPECT_TRUE(vcam_setup_script(std::string(31, 'x'), true).ok());
}

// Runs a script with a real shell and only the stand-ins of `tools` on PATH.
ExitStatus run_script(ToolDir& tools, const std::string& script) {
  // PATH holds nothing but the tool folder, so sh itself has to be linked in, and a real modprobe
  // or v4l2loopback-ctl on the host is out of reach.
  tools.link("sh", "/bin:/usr/bin");
  ProcessSpec spec;
  spec.argv = {"sh", "-c", script};
  spec.search_path = tools.path();
  spec.env = {{"PATH", tools.path()}};
  auto r = run_process(spec);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r->status : ExitStatus{-1, 0};
}

TEST(VcamSetupScript, ShellSeesEachArgumentWhole) {
  struct Case {
    const char* what;
    const char* ctl;  // body of the v4l2loopback-ctl stand-in; null: missing
    std::size_t calls;
  };
  const Case cases[] = {
      {"first add works", "exit 0", 1},
      {"video10 taken, any number", "[ \"$#\" -eq 5 ]", 2},
      {"tool without add", "echo usage >&2; exit 1", 2},
      {"tool missing", nullptr, 0},
  };
  const std::vector<std::string> at10 = {"add", "-n", "Merovane Virtual Camera", "-x", "1", "/dev/video10"};
  const std::vector<std::string> any = {"add", "-n", "Merovane Virtual Camera", "-x", "1"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolDir tools;
    if (c.ctl != nullptr) tools.script("v4l2loopback-ctl", c.ctl);
    EXPECT_TRUE(run_script(tools, *vcam_setup_script(kVcamLabel, true)).success());
    const auto calls = tools.calls("v4l2loopback-ctl");
    // An ASSERT, because the checks below index into the recorded calls.
    ASSERT_EQ(calls.size(), c.calls);
    if (c.calls >= 1) {
      EXPECT_EQ(calls[0], at10);
    }
    if (c.calls == 2) {
      EXPECT_EQ(calls[1], any);
    }
  }
}

TEST(VcamSetupScript, ModprobeGetsTheLabelAsOneValue) {
  ToolDir tools;
  // Fails, so the script stops before it would write to /etc.
  tools.script("modprobe", "exit 1");
  EXPECT_FALSE(run_script(tools, *vcam_setup_script(kVcamLabel, false)).success());
  ASSERT_EQ(tools.calls("modprobe").size(), 1u);
  // The shell strips the double quotes and keeps the spaces, so the label stays in one argument.
  // Unquoted, it would arrive as three: "card_label=Merovane", "Virtual" and "Camera".
  EXPECT_EQ(tools.calls("modprobe")[0],
            (std::vector<std::string>{"v4l2loopback", "devices=1", "video_nr=10",
                                      "card_label=Merovane Virtual Camera", "exclusive_caps=1", "max_buffers=2"}));
}

// The first value is the exit code, the second the signal. A process ended by signal 9 has no exit
// code, so the 0 beside it must not be shown as one.
TEST(ExitStatusDebug, TellsAStatusFromNone) {
  EXPECT_EQ(exit_status_debug({126, 0}), "Some(126)");
  EXPECT_EQ(exit_status_debug({0, 9}), "None");
}

class SetupVirtualCamera : public ::testing::Test {
 protected:
  // Programs are looked up in the tool folder alone, so one that a test doesn't add counts as
  // missing.
  void SetUp() override { fs_.sys().search_path = tools_.path(); }
  // A pkexec stand-in running `body` (sh) after recording its arguments.
  void pkexec(const std::string& body) { tools_.script("pkexec", body); }

  FakeSysfs fs_;
  ToolDir tools_;
};

TEST_F(SetupVirtualCamera, NotInstalled) {
  tools_.script("modinfo", "exit 1");
  // This pkexec would succeed, so the empty call list below shows that set-up gives up before
  // asking for root rights.
  pkexec("exit 0");
  auto r = setup_virtual_camera(fs_.sys());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "v4l2loopback is not installed. Install v4l2loopback-dkms with your package manager first.");
  EXPECT_TRUE(tools_.calls("pkexec").empty());
}

TEST_F(SetupVirtualCamera, PkexecMissing) {
  fs_.load_module();
  auto r = setup_virtual_camera(fs_.sys());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Could not run pkexec. Run this in a terminal instead: sudo modprobe v4l2loopback exclusive_caps=1 "
            "card_label=\"Merovane Virtual Camera\"");
}

TEST_F(SetupVirtualCamera, PkexecEndsUnsuccessfully) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"exit 126", "Setup was cancelled or failed (exit code Some(126))"},
      {"exit 1", "Setup was cancelled or failed (exit code Some(1))"},
      {"kill -KILL $$", "Setup was cancelled or failed (exit code None)"},
  };
  fs_.load_module();
  for (const Case& c : cases) {
    pkexec(c.body);
    auto r = setup_virtual_camera(fs_.sys());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(SetupVirtualCamera, StatusAfterwardsDecides) {
  // Module loaded, no device: the script runs (without a control tool it
  // changes nothing) and the status check still finds no device.
  fs_.load_module();
  tools_.link("sh", "/bin:/usr/bin");
  // Runs the command it is given, as pkexec would, with "$@" keeping the script one argument.
  pkexec("PATH='" + tools_.path() + "' exec \"$@\"");
  auto r = setup_virtual_camera(fs_.sys());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "v4l2loopback is installed but not loaded");
  ASSERT_EQ(tools_.calls("pkexec").size(), 1u);
  EXPECT_EQ(tools_.calls("pkexec")[0], (std::vector<std::string>{"sh", "-c", kLoadedScript}));
}

TEST_F(SetupVirtualCamera, DeviceMadeByTheScriptIsReported) {
  tools_.script("modinfo", "exit 0");
  const std::string entry = fs_.sys().video4linux_dir() + "/video10";
  // Makes the device entry itself instead of running the script, which would write to /etc. The
  // name ends in a newline, which must not show up in the reported text.
  pkexec("mkdir -p '" + entry + "' && printf 'Merovane Virtual Camera\\n' > '" + entry + "/name'");
  auto r = setup_virtual_camera(fs_.sys());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "Merovane Virtual Camera (" + fs_.dev("video10") + ")");
  ASSERT_EQ(tools_.calls("pkexec").size(), 1u);
  EXPECT_EQ(tools_.calls("pkexec")[0], (std::vector<std::string>{"sh", "-c", kModprobeScript}));
}

}  // namespace
}  // namespace merovane
