#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace merovane {

// The window layer (GTK and WebKitGTK) is a module that the program loads
// only in window mode, so the window-less mode never maps those libraries.
// The module carries its own copy of the core and hands the program one
// table through one C symbol; nothing else crosses between the two.
inline constexpr const char* kWindowModuleFile = "merovane-window.so";
inline constexpr const char* kWindowModuleSymbol = "merovane_window_module";
// Raised whenever WindowModule changes, so that a module of another build
// is refused instead of called through the wrong table.
inline constexpr std::uint32_t kWindowModuleAbi = 1;

struct WindowModule {
  std::uint32_t abi;
  // The whole window mode (logger set-up and module clean-up included);
  // returns the exit status when it does not end the process itself.
  int (*run)();
};

// Where the module may be, in the order tried, for the program at
// `program_path` (symbolic links already resolved): beside it, as in the
// build tree, then in the installed layout's library folder.
std::vector<std::string> window_module_candidates(const std::string& program_path);

// Finds the module beside the running program (/proc/self/exe), loads it
// and runs its window mode. A missing, unloadable or foreign module ends
// here with one line on standard error naming what was tried and status 2.
int run_window_module();

}  // namespace merovane
