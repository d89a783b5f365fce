#include "audio/linux/loaded_module.h"

#include <utility>

#include "audio/linux/pactl.h"

namespace merovane {

Result<LoadedModule> LoadedModule::load(const std::vector<std::string>& args) {
  std::vector<std::string> command;
  command.reserve(args.size() + 1);
  command.emplace_back("load-module");
  for (const auto& a : args) command.push_back(a);
  auto id = run_pactl(command);
  if (!id.ok()) return std::move(id).take_error();
  return LoadedModule(std::move(*id));
}

LoadedModule::LoadedModule(LoadedModule&& other) noexcept
    : id_(std::move(other.id_)), loaded_(std::exchange(other.loaded_, false)) {}

LoadedModule& LoadedModule::operator=(LoadedModule&& other) noexcept {
  if (this != &other) {
    unload();
    id_ = std::move(other.id_);
    loaded_ = std::exchange(other.loaded_, false);
  }
  return *this;
}

void LoadedModule::unload() {
  if (!std::exchange(loaded_, false)) return;
  (void)run_pactl({"unload-module", id_});
}

}  // namespace merovane
