#pragma once

#include <optional>
#include <string>
#include <vector>

#include "audio/linux/module_owner.h"
#include "base/result.h"

namespace merovane {

// A module this program loaded on the sound server; destroying it unloads
// the module (a failed unload is ignored: there is nobody to tell). While it
// is loaded it carries this process's owner mark, so that another start's
// clean-up leaves it alone.
class LoadedModule {
 public:
  // Runs "pactl load-module" with `args` (module name first); the module id
  // is what pactl printed. `restore_sink` is the default output that a
  // clean-up after a crash gives back when it removes the module. `claim`,
  // the claim on the module's device name, is let go of once the module is
  // unloaded. Fails with run_pactl's error.
  static Result<LoadedModule> load(const std::vector<std::string>& args,
                                   const std::optional<std::string>& restore_sink = std::nullopt,
                                   DeviceClaim claim = {});

  explicit LoadedModule(std::string id, ModuleOwnerMark mark = {}, DeviceClaim claim = {})
      : id_(std::move(id)), mark_(std::move(mark)), claim_(std::move(claim)) {}
  LoadedModule(LoadedModule&& other) noexcept;
  LoadedModule& operator=(LoadedModule&& other) noexcept;
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  ~LoadedModule() { unload(); }

  const std::string& id() const { return id_; }
  // Unloads now; later calls do nothing.
  void unload();

 private:
  std::string id_;
  ModuleOwnerMark mark_;
  DeviceClaim claim_;
  bool loaded_ = true;
};

}  // namespace merovane
