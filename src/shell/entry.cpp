#include "shell/shell.h"

// The window mode's entry into this layer; the core calls it when the
// program links it in.
extern "C" int merovane_window_shell() {
  merovane::shell::ShellOptions options;
  options.assets = merovane::shell::ui_assets();
  merovane::shell::run(options);
}
