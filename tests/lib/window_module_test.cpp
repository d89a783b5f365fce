/*
 * Starts the real program from temporary folder trees and checks its exit status and error output
 * for each state of its window module, then checks that a headless run maps no window library. The
 * first test is driven by kLayouts: a row gets a fresh tree, place() fills it at the paths
 * window_module_candidates names, and the program runs there without a display. The second starts
 * the program from its build path and reads its memory map.
 */
#include "lib/window_module.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testkit/program.h"
#include "testkit/temp_dir.h"

namespace merovane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A library this test program has loaded: a real shared object that is not
// a window module.
fs::path some_shared_object() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto at = line.find('/');
    // A maps line holds the address range, mode and inode before the path, so cutting at the first
    // slash leaves the path alone.
    if (at != std::string::npos && line.find("libstdc++.so") != std::string::npos) return line.substr(at);
  }
  return {};
}

// A hard link saves copying the binary, and the copy covers a source on another file system, where
// linking fails. A symlink would not do: the program is expected to look beside a link's target.
void place(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to);
}

enum class Module { None, Beside, Installed, Junk, Foreign };

struct LayoutCase {
  const char* name;
  Module module;
  bool through_symlink;  // started through a link from another folder
  int status;
  const char* says;
};

// The window mode without a display stops with the shell's build error: the
// module was found, loaded and run. Otherwise the program names the fault.
const LayoutCase kLayouts[] = {
    {"beside", Module::Beside, false, 1, "error while building Merovane"},
    {"installed", Module::Installed, false, 1, "error while building Merovane"},
    {"through a symlink", Module::Beside, true, 1, "error while building Merovane"},
    {"missing", Module::None, false, 2, "the window layer merovane-window.so is missing (looked for "},
    {"not a library", Module::Junk, false, 2, "cannot load the window layer: "},
    {"another library", Module::Foreign, false, 2, "is not a window layer of this program"},
};

TEST(WindowModule, FoundBesideOrInstalledAndEveryFaultNamed) {
  for (const auto& c : kLayouts) {
    SCOPED_TRACE(c.name);
    testkit::TempDir root, config;
    const fs::path program = root.path() / "bin" / "merovane";
    place(MEROVANE_PROGRAM, program);
    // The order matters to the switch below: index 0 is the place beside the program, index 1 the
    // installed one.
    const auto candidates = window_module_candidates(program.string());
    ASSERT_EQ(candidates.size(), 2u);
    switch (c.module) {
      case Module::None: break;
      case Module::Beside: place(MEROVANE_WINDOW_MODULE, candidates[0]); break;
      case Module::Installed: place(MEROVANE_WINDOW_MODULE, candidates[1]); break;
      // The folder exists already, made when the program was placed.
      case Module::Junk: std::ofstream(candidates[0]) << "not an ELF file"; break;
      case Module::Foreign: place(some_shared_object(), candidates[0]); break;
    }
    fs::path started = program;
    if (c.through_symlink) {
      // No module lies near the link, so status 1 here means the lookup followed it back to bin.
      started = root.path() / "elsewhere" / "merovane";
      fs::create_directories(started.parent_path());
      fs::create_symlink(program, started);
    }
    testkit::Program p(started.string(), {},
                       {"XDG_CONFIG_HOME=" + config.str(), "DISPLAY", "WAYLAND_DISPLAY", "MEROVANE_LOG=warn"});
    const auto status = p.wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    // WEXITSTATUS has a meaning only after a normal exit, so death by a signal must fail first.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << *status;
    const std::string err = p.drain_stderr(1s);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    if (c.module == Module::None) {
      EXPECT_NE(err.find(candidates[0]), std::string::npos) << err;
      EXPECT_NE(err.find(candidates[1]), std::string::npos) << err;
    }
    if (c.status == 2) {
      EXPECT_NE(err.find("run with --headless"), std::string::npos) << err;
    }
  }
}

// The window-less mode must not pay for the window libraries: none of them
// is mapped once it serves.
TEST(WindowModule, HeadlessMapsNoWindowLibrary) {
  testkit::TempDir config;
  testkit::Program p(MEROVANE_PROGRAM, {"--headless"}, {"XDG_CONFIG_HOME=" + config.str(), "MEROVANE_LOG=warn"});
  ASSERT_TRUE(p.wait_for_line("PORT ", 20s)) << p.drain_stderr(1s);
  std::ifstream in("/proc/" + std::to_string(p.pid()) + "/maps");
  const std::string maps{std::istreambuf_iterator<char>(in), {}};
  // An unread map would let the searches below pass without testing anything.
  ASSERT_FALSE(maps.empty());
  for (const char* lib : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", kWindowModuleFile}) {
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  }
}

}  // namespace
}  // namespace merovane
