/*
 * Scans the numeric entries of /proc and keeps those whose stat line names this process as parent,
 * so the result is a snapshot without grandchildren.
 */
#include "testkit/child_pids.h"

#include <dirent.h>
#include <unistd.h>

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
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ...": comm may hold spaces, so go past the last ')'.
    const auto close = stat.rfind(')');
    // A process that vanished after its entry was listed yields empty text, so it is skipped here.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace merovane::testkit
