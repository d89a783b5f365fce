#include "base/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/fd.h"
#include "base/path.h"

namespace merovane {

Result<std::string> read_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno_error(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file `path` names once the symbolic links at its end are followed; a
// name that does not exist (yet) is its own target.
Result<std::string> link_target(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINVAL || errno == ENOENT) return path;
      return errno_error(errno);
    }
    if (static_cast<std::size_t>(n) == sizeof buf) return errno_error(ENAMETOOLONG);
    std::string link(buf, static_cast<std::size_t>(n));
    path = link.front() == '/' ? link : join_path(folder_of(path), link);
  }
  return errno_error(ELOOP);
}

// The temporary file beside the target, empty and locked. One name for every
// writer: a file left by a process killed mid-write is taken over by the
// next save instead of piling up. Writers in other processes take turns on
// it, and one that finds the name renamed away while it waited starts over.
Result<UniqueFd> open_locked(const std::string& temp) {
  for (;;) {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return errno_error(errno);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return errno_error(errno);
    }
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0) return errno_error(errno);
    if (::stat(temp.c_str(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev) continue;
    if (::ftruncate(fd.get(), 0) != 0) return errno_error(errno);
    return fd;
  }
}

}  // namespace

Result<void> write_file(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return errno_error(errno);
  return write_all(fd.get(), data);
}

Result<void> replace_file(const std::string& path, std::string_view data) {
  MEROVANE_ASSIGN_OR_RETURN(auto target, link_target(path));
  const std::string temp = target + ".tmp";
  MEROVANE_ASSIGN_OR_RETURN(auto opened, open_locked(temp));
  UniqueFd fd = std::move(opened);
  auto fail = [&](int err) {
    ::unlink(temp.c_str());
    return errno_error(err);
  };
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && ::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(errno);
  if (auto written = write_all(fd.get(), data); !written.ok()) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  // Renamed while the lock is held, so the next writer finds the name gone.
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return errno_error(errno);
  // The rename reaches the disk with the folder; without this a power cut
  // could still bring back the old file.
  UniqueFd folder(::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) (void)::fsync(folder.get());
  return {};
}

}  // namespace merovane
