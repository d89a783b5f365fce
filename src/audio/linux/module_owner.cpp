/*
 * Keeps flock-held files in the audio runtime folder that show which loaded modules and device
 * names belong to a live process. A loader takes the guard, loads its module and then marks the
 * id. A clean-up holding the same guard asks module_owner about an id, and drops the mark file
 * once the module is gone. Ids marked here are also kept in one mutex-guarded set, because the
 * lock alone can't tell this process from another.
 */
#include "audio/linux/module_owner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "audio/linux/runtime_dir.h"
#include "base/file.h"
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

// Digits only, so an id can't bring a path separator into a file name: "42" passes, "" and "4/2"
// don't.
bool plain_id(const std::string& id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty when the folder is refused: then there are no marks to make or read.
std::string mark_path(const std::string& id) {
  auto path = audio_runtime_path("merovane-module-" + id + ".lock");
  return path.ok() ? std::move(path).value() : std::string();
}

std::string read_all(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    // The length read so far is the offset: after a full 512 bytes the next read starts at 512. An
    // error other than EINTR ends the reading with what has been gathered.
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
  const std::string path = mark_path(id);
  if (!plain_id(id) || path.empty()) return mark;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // A zero wait, so a mark locked elsewhere gives an empty mark at once instead of holding up the
  // load.
  if (!fd || !lock_within(fd.get(), LOCK_EX, std::chrono::milliseconds(0))) return mark;
  // A crashed run with the same module index may have left text behind.
  (void)::ftruncate(fd.get(), 0);
  if (restore_sink) {
    const std::string text = *restore_sink + "\n";
    // The result may be ignored because the lock, not the text, shows that the owner lives.
    // Without the text only the output to restore is lost.
    [[maybe_unused]] auto n = ::pwrite(fd.get(), text.data(), text.size(), 0);
  }
  {
    OwnIds& o = own();
    MutexLock lock(o.mutex);
    o.ids.insert(id);
  }
  mark.id_ = id;
  mark.path_ = path;
  mark.lock_ = std::move(fd);
  return mark;
}

ModuleOwnerMark::ModuleOwnerMark(ModuleOwnerMark&& other) noexcept
    : id_(std::exchange(other.id_, {})), path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}

ModuleOwnerMark& ModuleOwnerMark::operator=(ModuleOwnerMark&& other) noexcept {
  if (this != &other) {
    // The mark held so far goes first; otherwise its file and its entry in the set would outlast
    // it.
    release();
    id_ = std::exchange(other.id_, {});
    path_ = std::exchange(other.path_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void ModuleOwnerMark::release() {
  if (!lock_) return;
  // Unlinked while still locked: no clean-up can take it for a dead owner's.
  ::unlink(path_.c_str());
  lock_.reset();
  OwnIds& o = own();
  MutexLock lock(o.mutex);
  o.ids.erase(id_);
  // Cleared only now, since the erase above still needs the id.
  id_.clear();
  path_.clear();
}

Result<DeviceClaim> DeviceClaim::take(std::string_view name) {
  DeviceClaim claim;
  auto path = audio_runtime_path("merovane-device-" + std::string(name) + ".lock");
  if (!path.ok()) return claim;
  // Never unlinked: a name that stays is what keeps two holders from
  // locking two different files.
  UniqueFd fd(::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return claim;
  if (!lock_within(fd.get(), LOCK_EX, kWait)) {
    // Only a lock still held after kWait refuses the device. Any other lock error gives an empty
    // claim, and the caller carries on without one.
    if (errno == EWOULDBLOCK) {
      return Error(ErrorCode::AlreadyExists, std::string(name) + " is in use by another running Merovane");
    }
    return claim;
  }
  claim.lock_ = std::move(fd);
  return claim;
}

ModuleMarkGuard::ModuleMarkGuard() {
  auto path = audio_runtime_path("merovane-audio.lock");
  if (!path.ok()) {
    error_ = path.error().message();
    return;
  }
  UniqueFd fd(::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    error_ = "opening " + *path + ": " + errno_text(errno);
  } else if (!lock_within(fd.get(), LOCK_EX, kModuleMarkGuardWait)) {
    error_ = errno == EWOULDBLOCK ? *path + " held by another process for over " +
                                        std::to_string(kModuleMarkGuardWait.count()) + " ms"
                                  : "locking " + *path + ": " + errno_text(errno);
  } else {
    lock_ = std::move(fd);
  }
}

ModuleOwner module_owner(const std::string& id) {
  ModuleOwner owner;
  const std::string path = mark_path(id);
  if (!plain_id(id) || path.empty()) return owner;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return owner;
  // A shared lock is enough as a probe: it fails against an owner's exclusive lock, yet two probes
  // don't block each other. This process's own ids skip it, as a second open of the same file
  // would conflict with its own flock.
  if (!owned_here(id) && !lock_within(fd.get(), LOCK_SH, std::chrono::milliseconds(0))) {
    // Other lock errors don't count as a live owner, and the text is still read.
    owner.live_elsewhere = errno == EWOULDBLOCK;
    if (owner.live_elsewhere) return owner;
  }
  // Trimming takes off the newline that take() wrote after the sink name.
  const std::string sink(trim_unicode(read_all(fd.get())));
  if (!sink.empty()) owner.restore_sink = sink;
  return owner;
}

void remove_module_mark(const std::string& id) {
  if (const std::string path = mark_path(id); plain_id(id) && !path.empty()) ::unlink(path.c_str());
}

}  // namespace merovane
