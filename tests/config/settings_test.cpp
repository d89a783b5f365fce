/*
 * Checks how settings are found, read, merged and saved, mostly on a real file in a temporary
 * folder that XDG_CONFIG_HOME points to. Loading falls back to the defaults when a file cannot be
 * used, and saving reports trouble as a log warning instead of a result, so many tests capture the
 * log around the call. Others kill a saving process or fill a file system to show that the file
 * stays whole. The capture refers to local vectors and has to be cleared before they go.
 */
#include "config/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "base/error.h"
#include "base/file.h"
#include "base/json_record.h"
#include "base/log.h"
#include "testkit/temp_dir.h"

namespace merovane {
namespace {

using testkit::ScopedEnv;
using testkit::TempDir;
namespace fs = std::filesystem;

// dir comes before xdg because xdg is built from it, and members are destroyed in reverse, so the
// variable is dealt with while the folder still exists.
class SettingsFile : public testing::Test {
 protected:
  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.str()};
  std::string path() const { return (dir.path() / "Merovane" / "settings.json").string(); }
  // Creates the folder first, since a test may write before any load has made it. A failed ASSERT
  // here leaves only this helper and not the calling test.
  void write(std::string_view text) {
    fs::create_directories(dir.path() / "Merovane");
    ASSERT_TRUE(write_file(path(), text).ok());
  }
};

TEST_F(SettingsFile, MissingFileGivesDefaultsAndCreatesOnlyTheFolder) {
  const Settings s = load_settings();
  EXPECT_EQ(s, default_settings());
  EXPECT_TRUE(fs::is_directory(dir.path() / "Merovane"));
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(SettingsFile, DefaultsMatchTheDocumentedValues) {
  const Settings s = default_settings();
  char host[256] = {};
  // One byte less than the zeroed buffer is offered, so the name stays terminated even when it is
  // cut.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(s.port, 47321);
  EXPECT_EQ(s.pc_name, host);
  EXPECT_EQ(s.rotation, 0u);
  EXPECT_FALSE(s.mirror || s.flip || s.speaker_mirror || s.onboarding_done);
  EXPECT_TRUE(s.auto_rotate && s.vcam_enabled && s.mic_enabled && s.speaker_enabled &&
              s.preview_enabled && s.remember_devices);
  EXPECT_EQ(s.vcam_width, 1280u);
  EXPECT_EQ(s.vcam_height, 720u);
  EXPECT_TRUE(s.trusted.empty());
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.receive_dir, "");
}

// Every unusable file falls back to the defaults as a whole and stays as it was.
TEST_F(SettingsFile, UnusableFilesFallBackToDefaultsAndAreLeftUntouched) {
  // Near misses matter as much as broken text: a repeated key, 65536 for a 16-bit port, -0 or 1.0
  // for a whole number, a byte order mark, and half a surrogate pair. A trusted entry without a
  // name is refused, although a missing top-level key gets its default. The long array has 19
  // values for 18 fields.
  const char* cases[] = {
      "",
      "not json",
      "{\"port\": \"47321\"}",
      "{\"rotation\": -90, \"trusted\": [{\"id\":\"a\",\"name\":\"b\"}]}",
      "{\"mirror\": null}",
      "{\"pc_name\": null}",
      "{\"port\": 1, \"port\": 2}",
      "{\"port\": 65536}",
      "{\"port\": -0}",
      "{\"rotation\": 1.0}",
      "\xef\xbb\xbf{}",
      "// comment\n{}",
      "{} trailing",
      "{\"port\": 1,}",
      "{\"trusted\": [{\"id\": \"a\"}]}",
      "{\"trusted\": [[\"a\"]]}",
      "{\"trusted\": {}}",
      "{\"pc_name\": \"desk \\ud83d\"}",
      "[1,\"a\",0,false,false,true,true,true,true,false,1,1,true,true,[],false,\"en\",\"\",9]",
      "42",
  };
  for (const char* text : cases) {
    write(text);
    EXPECT_EQ(load_settings(), default_settings()) << text;
    // Comparing the bytes shows that the load did not write the defaults back.
    EXPECT_EQ(read_file(path()).value(), text);
  }
}

// A file that does not read as settings is named in a warning at start and
// kept beside the file at the first save over it; a readable or missing
// file is neither warned about nor copied.
TEST_F(SettingsFile, AnUnreadableFileIsReportedAndKeptAtTheFirstSave) {
  struct Case {
    const char* text;  // nullptr: no file
    const char* reason;  // a part of the warning; nullptr: no warning, no copy
  } cases[] = {
      {"{\"port\": 1,\n \"trusted\": [{\"id\": \"a\", \"name\": \"b\"}],\n}", "key must be a string at line 3 column 1"},
      {"{\"port\": \"47321\"}", "invalid type"},
      {"{\"pc_name\": \"x\\ud83d\"}", "hex escape"},
      {"{\"port\": 1}", nullptr},
      {nullptr, nullptr},
  };
  const std::string bad = path() + ".bad";
  EXPECT_EQ(unreadable_copy_path(path()), bad);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "no file");
    fs::remove(path());
    fs::create_directories(dir.path() / "Merovane");
    // An older copy is in place from the start, so the test can tell a replaced copy from one that
    // was left alone.
    ASSERT_TRUE(write_file(bad, "an older copy").ok());
    if (c.text != nullptr) write(c.text);
    std::vector<std::string> warnings;
    // Stays in force through both saves and is cleared before warnings goes out of scope at the
    // end of the round.
    log_set_capture([&](LogLevel l, std::string_view t, std::string_view m) {
      if (l == LogLevel::Warn && t == log_target::config) warnings.emplace_back(m);
    });
    Settings s = load_settings();
    if (c.reason != nullptr) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find(path()), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << warnings[0];
      EXPECT_EQ(s, default_settings());
      EXPECT_EQ(read_file(path()).value(), c.text);
    } else {
      EXPECT_TRUE(warnings.empty()) << warnings[0];
    }
    s.language = "bn";
    save_settings(s);
    EXPECT_EQ(load_settings(), s);
    // The first save over an unreadable file replaces the older copy with that file's bytes; a
    // readable or missing file leaves the older copy as it was.
    EXPECT_EQ(read_file(bad).value(), c.reason != nullptr ? c.text : "an older copy");
    // Once the file reads again, later saves leave the copy alone.
    s.language = "en";
    save_settings(s);
    log_set_capture({});
    EXPECT_EQ(read_file(bad).value(), c.reason != nullptr ? c.text : "an older copy");
  }
}

// When the bytes cannot be kept, the unreadable file is not replaced.
TEST_F(SettingsFile, AnUnreadableFileThatCannotBeKeptIsNotReplaced) {
  write("{,}");
  fs::create_directories(path() + ".bad");  // a folder where the copy should go
  std::vector<std::string> warnings;
  log_set_capture([&](LogLevel l, std::string_view, std::string_view m) {
    if (l == LogLevel::Warn) warnings.emplace_back(m);
  });
  save_settings(default_settings());
  log_set_capture({});
  // The save gives up before it touches the file, so the only bytes there are stay in place.
  EXPECT_EQ(read_file(path()).value(), "{,}");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("saving settings: keeping the unreadable")) << warnings[0];
}

TEST_F(SettingsFile, ReadsWhatIsThereAndDefaultsTheRest) {
  struct Case {
    const char* text;
    // A plain function pointer, so the lambdas below can capture nothing and judge only the
    // settings they are given.
    void (*check)(const Settings&);
  };
  // An array fills the fields in declaration order: [5000, "Desk", 45] sets port, pc_name and
  // rotation, and vcam_height keeps its 720. Unknown keys are skipped with whatever they hold, and
  // an empty name in a trusted entry is valid.
  const Case cases[] = {
      {"{}", [](const Settings& s) { EXPECT_EQ(s, default_settings()); }},
      {"{\"future_key\": {\"x\": [1, null]}, \"vcam_width\": 100}",
       [](const Settings& s) { EXPECT_EQ(s.vcam_width, 100u); }},
      {"[5000, \"Desk\", 45]",
       [](const Settings& s) {
         EXPECT_EQ(s.port, 5000);
         EXPECT_EQ(s.pc_name, "Desk");
         EXPECT_EQ(s.rotation, 45u);
         EXPECT_EQ(s.vcam_height, 720u);
       }},
      {"{\"trusted\": [{\"id\": \"p1\", \"name\": \"\", \"extra\": 1}, [\"p2\", \"Two\"]]}",
       [](const Settings& s) {
         ASSERT_EQ(s.trusted.size(), 2u);
         EXPECT_EQ(s.trusted[0], (TrustedDevice{"p1", ""}));
         EXPECT_EQ(s.trusted[1], (TrustedDevice{"p2", "Two"}));
       }},
  };
  for (const auto& c : cases) {
    write(c.text);
    c.check(load_settings());
  }
}

TEST_F(SettingsFile, SavedFileHasTheExactIndentedLayout) {
  Settings s = default_settings();
  s.pc_name = "Büro \"PC\"\t\x01";
  s.trusted = {{"abc", "Pixel"}, {"d\\e", ""}};
  save_settings(s);
  // Spelled out in full, so that a change in key order, indentation or escaping shows. The file
  // ends at the brace, without a newline.
  const std::string expected =
      "{\n"
      "  \"port\": 47321,\n"
      "  \"pc_name\": \"Büro \\\"PC\\\"\\t\\u0001\",\n"
      "  \"rotation\": 0,\n"
      "  \"mirror\": false,\n"
      "  \"flip\": false,\n"
      "  \"auto_rotate\": true,\n"
      "  \"vcam_enabled\": true,\n"
      "  \"mic_enabled\": true,\n"
      "  \"speaker_enabled\": true,\n"
      "  \"speaker_mirror\": false,\n"
      "  \"vcam_width\": 1280,\n"
      "  \"vcam_height\": 720,\n"
      "  \"preview_enabled\": true,\n"
      "  \"remember_devices\": true,\n"
      "  \"trusted\": [\n"
      "    {\n"
      "      \"id\": \"abc\",\n"
      "      \"name\": \"Pixel\"\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"d\\\\e\",\n"
      "      \"name\": \"\"\n"
      "    }\n"
      "  ],\n"
      "  \"onboarding_done\": false,\n"
      "  \"language\": \"en\",\n"
      "  \"receive_dir\": \"\"\n"
      "}";
  EXPECT_EQ(read_file(path()).value(), expected);
  EXPECT_EQ(load_settings(), s);
  s.trusted.clear();
  save_settings(s);
  // An empty list stays on one line instead of opening an indented block.
  EXPECT_NE(read_file(path())->find("  \"trusted\": [],\n"), std::string::npos);
}

TEST_F(SettingsFile, SaveDropsUnknownKeysAndAddsMissingOnes) {
  write("{\"old_key\": 1, \"language\": \"bn\"}");
  Settings s = load_settings();
  EXPECT_EQ(s.language, "bn");
  // The file is rendered from the record alone. The unknown key was never stored there, so it is
  // gone, and fields the file lacked are written with their defaults.
  save_settings(s);
  const auto text = read_file(path()).value();
  EXPECT_EQ(text.find("old_key"), std::string::npos);
  EXPECT_NE(text.find("\"receive_dir\""), std::string::npos);
}

TEST_F(SettingsFile, UnwritableFolderStillLoadsAndEachSaveWarns) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes through folder permissions";
  fs::create_directories(dir.path() / "Merovane");
  // Mode 0500 lets the owner list and enter the folder but not create files in it.
  chmod((dir.path() / "Merovane").c_str(), 0500);
  std::vector<std::string> warnings;
  log_set_capture([&](LogLevel l, std::string_view t, std::string_view m) {
    if (l == LogLevel::Warn && t == log_target::config) warnings.emplace_back(m);
  });
  EXPECT_EQ(load_settings(), default_settings());
  save_settings(default_settings());
  save_settings(default_settings());
  log_set_capture({});
  // One warning for each of the two saves; the load adds none, because a missing file is normal.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("saving settings: Permission denied")) << warnings[0];
}

TEST_F(SettingsFile, FailedSaveIsLoggedAsAWarning) {
  // A folder where the file should be makes the write fail even for root.
  fs::create_directories(path());
  std::vector<std::string> warnings;
  log_set_capture([&](LogLevel l, std::string_view, std::string_view m) {
    if (l == LogLevel::Warn) warnings.emplace_back(m);
  });
  save_settings(default_settings());
  log_set_capture({});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("saving settings: Is a directory")) << warnings[0];
  // A folder cannot be read as a file either, and the load answers that with the defaults too.
  EXPECT_EQ(load_settings(), default_settings());
}

// A record whose file is large enough that writing it takes a while.
Settings with_trusted_phones(int count) {
  // An entry takes about 75 bytes in the indented file, so 5000 of them come to well over 300 kB.
  Settings s = default_settings();
  for (int i = 0; i < count; ++i) {
    s.trusted.push_back({"phone-id-" + std::to_string(i), "Phone number " + std::to_string(i)});
  }
  return s;
}

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, and the callers compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SettingsFile, KilledWhileSavingLeavesAWholeFile) {
  const Settings big = with_trusted_phones(5000);
  Settings small = default_settings();
  small.port = 40000;
  // The first saver may be killed before it has saved anything, so a whole file must be there
  // already.
  save_settings(small);
  // A fixed seed repeats the same delays in each run, though where the kill lands still depends on
  // scheduling.
  std::mt19937 random(12345);
  for (int round = 0; round < 150; ++round) {
    const pid_t saver = ::fork();
    ASSERT_GE(saver, 0);
    if (saver == 0) {
      // The loop has no end: the forked copy must never return into the test runner, and only the
      // SIGKILL stops it.
      for (int i = 0;; ++i) save_settings(i % 2 == 0 ? big : small);
    }
    // Waits 0 to 29999 microseconds, so that the kills fall at different points of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    ::kill(saver, SIGKILL);
    int status = 0;
    ::waitpid(saver, &status, 0);
    auto text = read_file(path());
    ASSERT_TRUE(text.ok()) << "round " << round << ": " << text.error().message();
    // Parsed directly, because load_settings would hide a broken file behind the defaults.
    auto read = settings_from_text(*text);
    ASSERT_TRUE(read.ok()) << "round " << round << ": a file of " << text->size() << " bytes";
    // Either record is right, since the kill may come before or after a replacement, but a mixture
    // of the two is not.
    EXPECT_TRUE(*read == big || *read == small) << "round " << round;
  }
  // A half-written new file is taken over by the next save, not kept aside.
  const auto names = folder_names(dir.path() / "Merovane");
  // Whether the temporary file is there depends on where the last kill fell.
  EXPECT_TRUE(names == std::vector<std::string>{"settings.json"} ||
              names == (std::vector<std::string>{"settings.json", "settings.json.tmp"}))
      << names.size() << " files";
  save_settings(small);
  EXPECT_EQ(folder_names(dir.path() / "Merovane"), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(load_settings(), small);
}

TEST_F(SettingsFile, FullFileSystemKeepsTheOldFileAndWarns) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path small_fs = dir.path() / "small";
  fs::create_directories(small_fs);
  if (::mount("tmpfs", small_fs.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  // Unmounts on each way out of the test, a failed ASSERT included, and before the fixture removes
  // the folder around it. MNT_DETACH works even while something still uses the mount.
  struct Unmount {
    const fs::path& at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small_fs};
  // From here the settings live on the small file system, so the test asks settings_path() for the
  // file; path() still names the one in the fixture's folder.
  ScopedEnv on_small_fs("XDG_CONFIG_HOME", small_fs.string());
  Settings old = default_settings();
  old.port = 40000;
  old.trusted = {{"id-1", "Phone 1"}};
  save_settings(old);
  const std::string old_text = read_file(settings_path()).value();

  std::vector<std::string> warnings;
  log_set_capture([&](LogLevel l, std::string_view t, std::string_view m) {
    if (l == LogLevel::Warn && t == log_target::config) warnings.emplace_back(m);
  });
  save_settings(with_trusted_phones(5000));  // several times the room there is
  log_set_capture({});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "saving settings: " + errno_text(ENOSPC));
  EXPECT_EQ(read_file(settings_path()).value(), old_text);
  EXPECT_EQ(load_settings(), old);
  // The failed save also has to clear away its partly written temporary file, which would
  // otherwise keep the small file system full.
  EXPECT_EQ(folder_names(small_fs / "Merovane"), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFile, SymlinkedFileIsReplacedThroughTheLink) {
  const fs::path real = dir.path() / "elsewhere" / "real-settings.json";
  fs::create_directories(real.parent_path());
  ASSERT_TRUE(write_file(real.string(), "{}").ok());
  ::chmod(real.c_str(), 0600);
  fs::create_directories(dir.path() / "Merovane");
  // A relative link target is resolved from the folder that holds the link, hence the step up out
  // of Merovane.
  fs::create_symlink("../elsewhere/real-settings.json", path());
  Settings s = default_settings();
  s.language = "bn";
  save_settings(s);
  EXPECT_TRUE(fs::is_symlink(path()));
  EXPECT_EQ(read_file(real.string()).value(), render_settings_file(s));
  // The file behind the link keeps its mode 0600; a newly created one would otherwise get whatever
  // its creation mode and the umask give.
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_settings(), s);
}

TEST(SettingsPath, FolderRules) {
  TempDir home;
  struct Case {
    std::optional<std::string> xdg, home_env, tmpdir;
    std::string expected;
  };
  const std::string h = home.str();
  // An absolute XDG_CONFIG_HOME wins over HOME. A relative or empty one is ignored and
  // HOME/.config is used. A slash at the end of either must not be doubled in the result.
  const Case cases[] = {
      {h + "/xdg", h, std::nullopt, h + "/xdg/Merovane/settings.json"},
      {h + "/xdg/", h, std::nullopt, h + "/xdg/Merovane/settings.json"},
      {std::string("relative/xdg"), h, std::nullopt, h + "/.config/Merovane/settings.json"},
      {std::string(""), h, std::nullopt, h + "/.config/Merovane/settings.json"},
      {std::nullopt, h + "/", std::nullopt, h + "/.config/Merovane/settings.json"},
  };
  for (const auto& c : cases) {
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg), hm("HOME", c.home_env), t("TMPDIR", c.tmpdir);
    EXPECT_EQ(settings_path(), c.expected);
  }
  // An empty HOME falls back to the password database.
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt), hm("HOME", std::string(""));
  const std::string p = settings_path();
  EXPECT_TRUE(p.ends_with("/.config/Merovane/settings.json")) << p;
  // Using the empty HOME as it is would give a path that starts with /.config, at the root of the
  // file system.
  EXPECT_FALSE(p.starts_with("/.config")) << p;
}

TEST(SettingsValue, MergeChangesOnlyNamedKeysAndRefusesWrongTypes) {
  Settings s = default_settings();
  auto v = to_json(s);
  v.set("mirror", true).set("not_a_setting", 1);
  // The second argument supplies the values for keys that v lacks; the unknown key is passed over
  // without an error.
  auto merged = json::read(v, default_settings());
  ASSERT_TRUE(merged.ok());
  EXPECT_TRUE(merged->mirror);
  EXPECT_EQ(merged->port, s.port);
  // A string is not converted, even when it holds a number that would fit, and one wrong type
  // makes the whole read fail.
  v.set("port", "80");
  auto bad = json::read(v, default_settings());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid type: string \"80\", expected u16");
}

TEST(SettingsValue, CompactFormKeepsDeclarationOrder) {
  Settings s = default_settings();
  // The default name is the host name, which differs between machines, so the expected text needs
  // a fixed one.
  s.pc_name = "x";
  EXPECT_EQ(serialize_settings(s),
            "{\"port\":47321,\"pc_name\":\"x\",\"rotation\":0,\"mirror\":false,\"flip\":false,"
            "\"auto_rotate\":true,\"vcam_enabled\":true,\"mic_enabled\":true,\"speaker_enabled\":true,"
            "\"speaker_mirror\":false,\"vcam_width\":1280,\"vcam_height\":720,\"preview_enabled\":true,"
            "\"remember_devices\":true,\"trusted\":[],\"onboarding_done\":false,\"language\":\"en\","
            "\"receive_dir\":\"\"}");
}

TEST(TrustedList, RemoveByIdKeepsTheOthersInOrder) {
  // Two entries share the id "a", at the start and in the middle, so removing only the first match
  // would leave {"a", "3"} behind.
  std::vector<TrustedDevice> t{{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}};
  remove_trusted_by_id(t, "a");
  EXPECT_EQ(t, (std::vector<TrustedDevice>{{"b", "2"}, {"c", "4"}}));
}

}  // namespace
}  // namespace merovane
