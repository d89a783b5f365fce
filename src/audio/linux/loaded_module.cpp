#include "audio/linux/loaded_module.h"

#include <utility>

#include "audio/linux/pactl.h"

namespace merovane {

Result<LoadedModule> LoadedModule::load(const std::vector<std::string>& args,
                                        const std::optional<std::string>& restore_sink, DeviceClaim claim) {
  std::vector<std::string> command;
  command.reserve(args.size() + 1);
  command.emplace_back("load-module");
  for (const auto& a : args) command.push_back(a);
  // Not had in time, the module is loaded all the same: at worst a clean-up
  // that holds the guard that long takes it for a crashed run's.
  ModuleMarkGuard guard;
  MEROVANE_ASSIGN_OR_RETURN(auto id, run_pactl(command));
  ModuleOwnerMark mark = ModuleOwnerMark::take(id, restore_sink);
  return LoadedModule(std::move(id), std::move(mark), std::move(claim));
}

LoadedModule::LoadedModule(LoadedModule&& other) noexcept
    : id_(std::move(other.id_)),
      mark_(std::move(other.mark_)),
      claim_(std::move(other.claim_)),
      loaded_(std::exchange(other.loaded_, false)) {}

LoadedModule& LoadedModule::operator=(LoadedModule&& other) noexcept {
  if (this != &other) {
    unload();
    id_ = std::move(other.id_);
    mark_ = std::move(other.mark_);
    claim_ = std::move(other.claim_);
    loaded_ = std::exchange(other.loaded_, false);
  }
  return *this;
}

void LoadedModule::unload() {
  if (!std::exchange(loaded_, false)) return;
  (void)run_pactl({"unload-module", id_});
  mark_.release();
  claim_.release();
}

}  // namespace merovane
