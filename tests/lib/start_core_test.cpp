/*
 * Starts the core inside the test process and checks the shared state it builds from
 * settings.json, then the callback that stores a new vcam size. The fixture points XDG_CONFIG_HOME
 * at a temporary directory, and each test writes its settings before it calls start_core. Fields
 * with a mutex are read under it, each in a block of its own, so the test holds no two of these
 * locks together.
 */
#include "lib/start_core.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "base/log.h"
#include "testkit/program.h"
#include "testkit/temp_dir.h"

namespace merovane {
namespace {

namespace fs = std::filesystem;

class StartCore : public testing::Test {
 protected:
  // Must stay ahead of xdg: members are built in this order, and xdg takes its value from config.
  testkit::TempDir config;
  testkit::ScopedEnv xdg{"XDG_CONFIG_HOME", config.str()};
  // No announcement on the machine's real network from a test.
  testkit::ScopedEnv bus{"DBUS_SYSTEM_BUS_ADDRESS", std::string(testkit::kNoSystemBus)};
  std::string settings_file() const { return (config.path() / "Merovane" / "settings.json").string(); }
  void write_settings(const std::string& json) {
    fs::create_directories(config.path() / "Merovane");
    ASSERT_TRUE(write_file(settings_file(), json).ok());
  }
};

TEST_F(StartCore, BuildsTheSharedStateFromTheSettings) {
  write_settings(R"({"port": 0, "vcam_width": 100, "vcam_height": 5000, "rotation": 90, "mirror": true,
                     "preview_enabled": false, "auto_rotate": false})");
  std::vector<std::string> warnings;
  // The responder's thread logs for itself (target net), and may do so at
  // any moment: only start-up's own lines are kept here.
  log_set_capture([&](LogLevel l, std::string_view target, std::string_view m) {
    if (l == LogLevel::Warn && target == log_target::lib) warnings.emplace_back(m);
  });
  auto started = start_core({}, {}, {});
  // Taken off before warnings is read or goes out of scope, since the capture holds a reference to
  // it and another thread may still log.
  log_set_capture({});
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& core = *started->core;
  {
    MutexLock lock(core.port_mutex);
    // Port 0 asks the system for a free one, so the real number is found here and not in the
    // settings.
    EXPECT_NE(core.port, 0);
  }
  {
    MutexLock lock(core.pin_mutex);
    EXPECT_EQ(core.pin.size(), 6u);
  }
  EXPECT_EQ(core.device_id.size(), 12u);
  {
    MutexLock lock(core.video->vcam_size_mutex);
    // The width of 100 is raised to 320, while the height of 5000 is kept.
    EXPECT_EQ(core.video->vcam_size.width, 320u);
    EXPECT_EQ(core.video->vcam_size.height, 5000u);
  }
  {
    MutexLock lock(core.video->transform_mutex);
    EXPECT_EQ(core.video->transform.rotation, 90u);
    EXPECT_TRUE(core.video->transform.mirror);
  }
  EXPECT_FALSE(core.video->preview_enabled.load());
  EXPECT_FALSE(core.video->auto_rotate.load());
  EXPECT_TRUE(core.video->vcam_enabled.load());
  {
    MutexLock lock(core.session_mutex);
    EXPECT_FALSE(core.session.has_value());
  }
  EXPECT_FALSE(core.media_busy.load() || core.close_requested.load());
  {
    MutexLock lock(core.settings_mutex);
    EXPECT_EQ(core.settings.port, 0) << "the setting keeps the configured port";
  }
  // Without a responder start-up still completes; the announcement waits
  // for a daemon on its own thread.
  ASSERT_TRUE(started->advert.has_value());
  // The suffix has 22 characters, so this asks that the name end with it.
  EXPECT_EQ(started->advert->full_name().find("._merovane._tcp.local."), started->advert->full_name().size() - 22);
  EXPECT_TRUE(warnings.empty()) << warnings[0];
  EXPECT_FALSE(fs::exists(settings_file() + ".tmp"));
}

TEST_F(StartCore, VcamSizeIsStoredOnlyWhenItChangesAndAlwaysReported) {
  write_settings(R"({"port": 0, "vcam_width": 1920, "vcam_height": 1080})");
  auto started = start_core({}, {}, {});
  ASSERT_TRUE(started.ok());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reported;
  auto on_size = make_on_vcam_size(started->core, [&](std::uint32_t w, std::uint32_t h) { reported.emplace_back(w, h); });

  on_size(1280, 720);
  const auto text = read_file(settings_file()).value();
  // Matches across both lines, so the key order and the two-space indent count too.
  EXPECT_NE(text.find("\"vcam_width\": 1280,\n  \"vcam_height\": 720,"), std::string::npos);
  // Same size again: reported, file untouched.
  ASSERT_TRUE(write_file(settings_file(), "marker").ok());
  // The marker holds no size, so the unchanged size must be recognised from the state in memory
  // and not from the file.
  on_size(1280, 720);
  EXPECT_EQ(read_file(settings_file()).value(), "marker");
  EXPECT_EQ(reported, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1280, 720}, {1280, 720}}));
}

}  // namespace
}  // namespace merovane
