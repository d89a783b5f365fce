/*
 * Checks which loaded modules count as leftovers and what clearing them does on a real server. The
 * first test gives stale_module_ids() literal listings; the others load modules through pactl,
 * call unload_stale_modules() and look at what remains. Live and crashed owners are acted out with
 * one lock file per module id in the runtime folder: a held lock means a live owner.
 */
#include "audio/linux/stale_modules.h"

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "audio/linux/loaded_module.h"
#include "base/clock.h"

#include "sound_fixture.h"

namespace merovane {
namespace {

using namespace std::chrono_literals;

TEST(StaleModuleIds, PicksLinesNamingOurDevices) {
  struct Case {
    std::string list;
    std::vector<std::string> ids;
  };
  // The id is the first field, whether tabs or spaces follow it and whether the line ends in \n or
  // \r\n. Leading spaces are skipped, the listing's order is kept, and lines without one of our
  // device names give nothing.
  const Case cases[] = {
      {"12\tmodule-pipe-source\tsource_name=merovane_mic file=/run/m.fifo\t", {"12"}},
      {"  7 module-null-sink sink_name=merovane_speaker\r\n", {"7"}},
      {"3\tmodule-null-sink\tsink_name=desk\t\n4\tmodule-null-source\tsource_name=mic\t\n", {}},
      {"1\tmodule-native-protocol-unix\t\n"
       "12\tmodule-pipe-source\tsource_name=merovane_mic\t\r\n"
       "536870912\tmodule-null-sink\tsink_properties='x' sink_name=merovane_speaker\t\n",
       {"12", "536870912"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(stale_module_ids(c.list), c.ids) << c.list;
}

using StaleModulesTest = testkit::SoundServerTest;

TEST_P(StaleModulesTest, UnloadsWhatAnEarlierRunLeftAndNothingElse) {
  const std::vector<std::vector<std::string>> loads = {
      {"load-module", "module-pipe-source", "source_name=merovane_mic",
       "file=" + server_->runtime_dir() + "/left.fifo"},
      {"load-module", "module-null-sink", "sink_name=merovane_speaker"},
      {"load-module", "module-null-sink", "sink_name=desk_extra"},
  };
  for (const auto& args : loads) ASSERT_FALSE(server_->pactl_text(args).empty());
  ASSERT_EQ(our_modules().size(), 2u);

  unload_stale_modules();

  EXPECT_TRUE(our_modules().empty());
  // The id of desk_extra was not kept when it was loaded, so the module is found by name and
  // unloaded in passing.
  bool extra_left = false;
  for (const auto& line : server_->module_lines()) {
    if (line.find("sink_name=desk_extra") == std::string::npos) continue;
    extra_left = true;
    (void)server_->pactl_text({"unload-module", line.substr(0, line.find('\t'))});
  }
  EXPECT_TRUE(extra_left);
}

// A second start beside a running instance must leave the running one's
// modules loaded; what a crashed run left goes, and the default output its
// speaker had taken is given back.
TEST_P(StaleModulesTest, LeavesLiveOwnersModulesAndRestoresACrashedRunsDefault) {
  const std::string run = server_->runtime_dir();
  const std::string live = server_->pactl_text(
      {"load-module", "module-pipe-source", "source_name=merovane_mic", "file=" + run + "/live.fifo"});
  const std::string crashed = server_->pactl_text({"load-module", "module-null-sink", "sink_name=merovane_speaker"});
  const std::string desk = server_->pactl_text({"load-module", "module-null-sink", "sink_name=desk_extra"});
  ASSERT_FALSE(live.empty() || crashed.empty() || desk.empty()) << server_->log();
  // The crashed run's sink has to be the default, or there would be nothing to give back. Its mark
  // names desk_extra as the sink to return to.
  ASSERT_TRUE(server_->pactl({"set-default-sink", "merovane_speaker"}).ok());
  // The crashed run's mark: nobody holds its lock any more.
  std::ofstream(run + "/merovane-module-" + crashed + ".lock") << "desk_extra\n";
  // A live instance elsewhere holds its mark.
  const std::string live_mark = run + "/merovane-module-" + live + ".lock";
  std::ofstream(live_mark) << "";
  ProcessSpec holder;
  // --no-fork: the lock dies with the process the test kills.
  holder.argv = {"flock", "--exclusive", "--no-fork", live_mark, "sleep", "60"};
  holder.out = ChildStdio::Null;
  auto other = spawn_process(holder);
  ASSERT_TRUE(other.ok());
  // A shared lock that must not wait is refused while flock holds the exclusive one. The
  // descriptor closes on return, which drops any lock the probe itself obtained. Waiting for this
  // matters: before flock has its lock, the live module would look abandoned.
  auto held = [&] {
    UniqueFd fd(::open(live_mark.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0;
  };
  const auto held_by = mono_now() + 5s;
  while (!held() && mono_now() < held_by) sleep_for(10ms);
  ASSERT_TRUE(held());
  // And one of this process's own, which the window's exit must remove.
  auto own = LoadedModule::load({"module-null-sink", "sink_name=merovane_speaker_own"});
  ASSERT_TRUE(own.ok()) << own.error().message();

  unload_stale_modules();

  // Three modules with our names were loaded. The crashed one and this process's own are gone, so
  // the live one is left alone.
  ASSERT_EQ(our_modules().size(), 1u);
  EXPECT_EQ(our_modules()[0].substr(0, our_modules()[0].find('\t')), live);
  EXPECT_EQ(default_sink(), "desk_extra");
  EXPECT_FALSE(std::filesystem::exists(run + "/merovane-module-" + crashed + ".lock"));

  (void)other->kill();
  (void)other->wait();
  // The holder has been killed and reaped, so its lock is gone and the module spared by the first
  // pass is now a leftover as well.
  unload_stale_modules();
  EXPECT_TRUE(our_modules().empty());
  (void)server_->pactl({"unload-module", desk});
}

MEROVANE_ON_BOTH_SERVERS(StaleModulesTest);

}  // namespace
}  // namespace merovane
