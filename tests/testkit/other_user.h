#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

namespace merovane::testkit {

// The user "nobody": another local user, who owns nothing of ours.
inline constexpr uid_t kOtherUid = 65534;

// Runs `attempt` in a child process that has become kOtherUid (groups
// dropped), as another local user would try it. The result is the errno
// `attempt` returns (0 when it succeeded), or nullopt when this process may
// not switch users (not root).
inline std::optional<int> errno_as_other_user(const std::function<int()>& attempt) {
  if (::geteuid() != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(255);
    ::_exit(attempt() & 0xff);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return std::nullopt;
  return WEXITSTATUS(status);
}

// What an attempt returns: 0, or the errno of the failed call.
inline int errno_of(bool succeeded) { return succeeded ? 0 : errno; }

}  // namespace merovane::testkit
