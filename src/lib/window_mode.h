#pragma once

namespace merovane {

// The window mode. Returns the process exit status.
int run_window_mode();

}  // namespace merovane
