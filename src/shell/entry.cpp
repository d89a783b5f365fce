#include "shell/shell.h"

// The window mode's entry into this layer; the core calls it when the
// program links it in.
extern "C" int merovane_window_shell() {
  merovane::shell::run(merovane::shell::ShellOptions{merovane::shell::ui_assets(), false});
}
