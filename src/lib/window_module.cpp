#include "lib/window_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace merovane {

namespace {

// The installed layout's module folder relative to the program's own
// folder; the build system derives it from the install directories.
#ifndef MEROVANE_WINDOW_MODULE_RELDIR
#define MEROVANE_WINDOW_MODULE_RELDIR "../lib/merovane"
#endif

int refuse(const std::string& why) {
  const std::string line = "merovane: " + why + "; run with --headless for the window-less mode\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  return 2;
}

}  // namespace

std::vector<std::string> window_module_candidates(const std::string& program_path) {
  const std::filesystem::path dir = std::filesystem::path(program_path).parent_path();
  return {(dir / kWindowModuleFile).string(),
          (dir / MEROVANE_WINDOW_MODULE_RELDIR / kWindowModuleFile).lexically_normal().string()};
}

int run_window_module() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return refuse("cannot find the window layer: /proc/self/exe: " + ec.message());
  std::string tried;
  for (const auto& path : window_module_candidates(program.string())) {
    if (::access(path.c_str(), F_OK) != 0) {
      tried += (tried.empty() ? "" : ", ") + path;
      continue;
    }
    // Lazy binding keeps the window mode's start as quick as when the
    // libraries were linked in; the module was linked with every symbol
    // defined, so nothing is left to fail later.
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) return refuse("cannot load the window layer: " + std::string(::dlerror()));
    using Entry = const WindowModule* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, kWindowModuleSymbol));
    const WindowModule* module = entry != nullptr ? entry() : nullptr;
    if (module == nullptr) return refuse(path + " is not a window layer of this program");
    if (module->abi != kWindowModuleAbi) return refuse(path + " belongs to another version of this program");
    // Never unloaded: the layer runs until the process ends.
    return module->run();
  }
  return refuse("the window layer " + std::string(kWindowModuleFile) + " is missing (looked for " + tried + ")");
}

}  // namespace merovane
