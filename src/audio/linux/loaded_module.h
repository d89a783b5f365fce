#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace merovane {

// A module this program loaded on the sound server; destroying it unloads
// the module (a failed unload is ignored: there is nobody to tell).
class LoadedModule {
 public:
  // Runs "pactl load-module" with `args` (module name first); the module id
  // is what pactl printed. Fails with run_pactl's error.
  static Result<LoadedModule> load(const std::vector<std::string>& args);

  explicit LoadedModule(std::string id) : id_(std::move(id)) {}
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
  bool loaded_ = true;
};

}  // namespace merovane
