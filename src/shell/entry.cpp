#include "lib/window_mode.h"
#include "lib/window_module.h"
#include "shell/shell.h"

namespace {

int run_shell() {
  merovane::shell::ShellOptions options;
  options.assets = merovane::shell::ui_assets();
  merovane::shell::run(options);
}

int run() { return merovane::run_window_mode(run_shell); }

constexpr merovane::WindowModule kModule{merovane::kWindowModuleAbi, run};

}  // namespace

// The module's one exported symbol (the link keeps every other local).
extern "C" [[gnu::visibility("default")]] const merovane::WindowModule* merovane_window_module() { return &kModule; }
