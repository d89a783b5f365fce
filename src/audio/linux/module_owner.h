#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/fd.h"

namespace merovane {

// Tells a module of a live instance from one a crashed run left behind. The
// owner of a loaded module holds an exclusive flock on the file
// "merovane-module-{id}.lock" in the audio runtime folder for as long as the
// module is loaded; the kernel drops the lock when the process dies, however
// it dies. The file may also name the default output to give back when a
// clean-up removes the module after a crash.
class ModuleOwnerMark {
 public:
  // Creates and locks the mark of module `id` (digits only) and counts the
  // module as this process's own. A mark that cannot be made leaves the
  // module looking stale, which is what every module looked like before.
  // `restore_sink` is written into the file when given.
  static ModuleOwnerMark take(const std::string& id, const std::optional<std::string>& restore_sink);

  ModuleOwnerMark() = default;
  ModuleOwnerMark(ModuleOwnerMark&& other) noexcept;
  ModuleOwnerMark& operator=(ModuleOwnerMark&& other) noexcept;
  ModuleOwnerMark(const ModuleOwnerMark&) = delete;
  ModuleOwnerMark& operator=(const ModuleOwnerMark&) = delete;
  // Removes the file, then lets go of the lock.
  ~ModuleOwnerMark() { release(); }

  void release();

 private:
  std::string id_;
  std::string path_;
  UniqueFd lock_;
};

// Held while a module is loaded and marked, and while the clean-up looks at
// the modules, so that a clean-up never sees a live instance's module in the
// moment between its load and its mark. Holders keep it for a few pactl
// runs; it is waited for at most kModuleMarkGuardWait, so that a holder that
// keeps it (a hung instance) delays a start-up by that much, never stops it.
inline constexpr std::chrono::milliseconds kModuleMarkGuardWait{3000};
class ModuleMarkGuard {
 public:
  ModuleMarkGuard();

  bool held() const { return lock_.valid(); }
  // Why it is not held: the folder is refused, or the lock stayed taken.
  const std::string& error() const { return error_; }

 private:
  UniqueFd lock_;
  std::string error_;
};

// What the clean-up learns about module `id`.
struct ModuleOwner {
  // A live process other than this one holds the mark: leave the module.
  bool live_elsewhere = false;
  // The default output its owner wants back once the module is gone.
  std::optional<std::string> restore_sink;
};
// Call with a ModuleMarkGuard held.
ModuleOwner module_owner(const std::string& id);

// Removes the mark file of a module the clean-up unloaded.
void remove_module_mark(const std::string& id);

}  // namespace merovane
