#pragma once

namespace merovane {

// True when an argument (the program's own path included) is exactly
// "--headless".
bool wants_headless(int argc, char** argv);

// The program's entry: the window-less mode when wants_headless, otherwise
// the window mode. Returns the process exit status.
int app_main(int argc, char** argv);

}  // namespace merovane
