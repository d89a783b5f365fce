#include "audio/linux/module_owner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "audio/linux/runtime_dir.h"
#include "base/mutex.h"
#include "base/text.h"

namespace merovane {

namespace {

// The modules this process owns: its own marks look held to a flock from
// here too, and the window's exit clean-up must still remove them.
struct OwnIds {
  Mutex mutex;
  std::set<std::string> ids GUARDED_BY(mutex);
};
OwnIds& own() {
  static OwnIds o;
  return o;
}
bool owned_here(const std::string& id) {
  OwnIds& o = own();
  MutexLock lock(o.mutex);
  return o.ids.contains(id);
}

bool plain_id(const std::string& id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string mark_path(const std::string& id) { return audio_runtime_path("merovane-module-" + id + ".lock"); }

int flock_retrying(int fd, int op) {
  int rc = 0;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

std::string read_all(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

}  // namespace

ModuleOwnerMark ModuleOwnerMark::take(const std::string& id, const std::optional<std::string>& restore_sink) {
  ModuleOwnerMark mark;
  if (!plain_id(id)) return mark;
  UniqueFd fd(::open(mark_path(id).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd || flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0) return mark;
  // A crashed run with the same module index may have left text behind.
  (void)::ftruncate(fd.get(), 0);
  if (restore_sink) {
    const std::string text = *restore_sink + "\n";
    [[maybe_unused]] auto n = ::pwrite(fd.get(), text.data(), text.size(), 0);
  }
  {
    OwnIds& o = own();
    MutexLock lock(o.mutex);
    o.ids.insert(id);
  }
  mark.id_ = id;
  mark.lock_ = std::move(fd);
  return mark;
}

ModuleOwnerMark::ModuleOwnerMark(ModuleOwnerMark&& other) noexcept
    : id_(std::exchange(other.id_, {})), lock_(std::move(other.lock_)) {}

ModuleOwnerMark& ModuleOwnerMark::operator=(ModuleOwnerMark&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void ModuleOwnerMark::release() {
  if (!lock_) return;
  // Unlinked while still locked: no clean-up can take it for a dead owner's.
  ::unlink(mark_path(id_).c_str());
  lock_.reset();
  OwnIds& o = own();
  MutexLock lock(o.mutex);
  o.ids.erase(id_);
  id_.clear();
}

ModuleMarkGuard::ModuleMarkGuard()
    : lock_(::open(audio_runtime_path("merovane-audio.lock").c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
  // Without the file there is nothing to order against; go on unguarded.
  if (lock_) (void)flock_retrying(lock_.get(), LOCK_EX);
}

ModuleOwner module_owner(const std::string& id) {
  ModuleOwner owner;
  if (!plain_id(id)) return owner;
  UniqueFd fd(::open(mark_path(id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return owner;
  if (!owned_here(id) && flock_retrying(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    owner.live_elsewhere = errno == EWOULDBLOCK;
    if (owner.live_elsewhere) return owner;
  }
  const std::string sink(trim_unicode(read_all(fd.get())));
  if (!sink.empty()) owner.restore_sink = sink;
  return owner;
}

void remove_module_mark(const std::string& id) {
  if (plain_id(id)) ::unlink(mark_path(id).c_str());
}

}  // namespace merovane
