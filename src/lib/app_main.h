#pragma once

#include "lib/window_mode.h"

namespace merovane {

// True when an argument (the program's own path included) is exactly
// "--headless".
bool wants_headless(int argc, char** argv);

// The program's entry: the window-less mode when wants_headless, otherwise
// `run_window`, which the program hands in (null in a build without the
// window layer). Returns the process exit status.
int app_main(int argc, char** argv, WindowRunner run_window);

}  // namespace merovane
