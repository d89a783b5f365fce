/*
 * Looks up environment text and the home and temporary folders, with fallbacks for unset or empty
 * variables.
 */
#include "base/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace merovane {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string home_folder() {
  std::string home = env_text("HOME");
  if (!home.empty()) return home;
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, hence the fixed size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry yields 0 with found null, so both are tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

std::string temp_folder() {
  // An empty TMPDIR would make every path relative to the working folder.
  std::string tmp = env_text("TMPDIR");
  return tmp.empty() ? std::string("/tmp") : tmp;
}

}  // namespace merovane
