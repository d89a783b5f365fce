#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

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

// Held for as long as this process has the device `name` (the microphone's
// source or the speaker's sink) on the sound server: a flock on
// "merovane-device-{name}.lock" in the audio runtime folder, which the
// kernel drops when the process dies. The sound server takes a second
// device of a name it already has, and two instances side by side would
// then record, take over and remove each other's devices and FIFO; the
// second is refused instead.
class DeviceClaim {
 public:
  // How long a claim waits for one this process is still letting go of.
  static constexpr std::chrono::milliseconds kWait{250};

  // Fails with "{name} is in use by another running Merovane" while another
  // process holds it. Where no claim can be made (the folder is refused)
  // the claim is empty and the device is used all the same.
  static Result<DeviceClaim> take(std::string_view name);

  DeviceClaim() = default;
  DeviceClaim(DeviceClaim&&) noexcept = default;
  DeviceClaim& operator=(DeviceClaim&&) noexcept = default;
  DeviceClaim(const DeviceClaim&) = delete;
  DeviceClaim& operator=(const DeviceClaim&) = delete;

  void release() { lock_.reset(); }

 private:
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
