/*
 * Gives each parameterized test a sound server of its own and checks afterwards that the test
 * cleaned up. SetUp() fills server_, which our_modules() and default_sink() use without a null
 * check, so they may be called only once it has succeeded. TearDown() looks at modules and child
 * processes while the server still runs, then drops it.
 */
#include "sound_fixture.h"

#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "base/dir.h"

namespace merovane::testkit {

std::vector<pid_t> child_pids() {
  std::vector<pid_t> out;
  UniqueDir proc("/proc");
  if (!proc) return out;
  while (const dirent* e = proc.next()) {
    const std::string name = e->d_name;
    // /proc also holds entries such as self and meminfo; an all-digit name is a process.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ...": comm may hold spaces, so go past the last ')'.
    const auto close = stat.rfind(')');
    // A process that ended after it was listed leaves stat empty, so it is passed over here.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

void SoundServerTest::SetUp() {
  // The program ignores SIGPIPE process-wide; a FIFO whose reader went away
  // must give EPIPE here too.
  std::signal(SIGPIPE, SIG_IGN);
  auto started = SoundServer::start(GetParam());
  if (!started.ok() && pipewire()) GTEST_SKIP() << "PipeWire cannot start here: " << started.error().message();
  ASSERT_TRUE(started.ok()) << started.error().message();
  server_ = std::move(*started);
}

void SoundServerTest::TearDown() {
  // GoogleTest calls TearDown() even when SetUp() skipped or failed, and then server_ is null.
  if (!server_) return;
  EXPECT_TRUE(our_modules().empty()) << "left loaded: " << our_modules().front();
  EXPECT_EQ(child_pids(), server_->pids());
  server_.reset();
}

std::vector<std::string> SoundServerTest::our_modules() const {
  std::vector<std::string> out;
  for (const auto& line : server_->module_lines()) {
    if (line.find("merovane_") != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string SoundServerTest::default_sink() const {
  return server_->pactl_text({"get-default-sink"});
}

}  // namespace merovane::testkit
