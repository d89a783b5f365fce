#pragma once

namespace merovane {

// The program's entry: "--headless" anywhere among the arguments (the
// program's own path included) selects the window-less mode, otherwise the
// window mode runs. Returns the process exit status.
int app_main(int argc, char** argv);

}  // namespace merovane
