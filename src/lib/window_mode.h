#pragma once

namespace merovane {

// A run of the window layer: returns the process exit status (in practice
// the layer ends the process itself).
using WindowRunner = int (*)();

// The window mode: logger set-up, then `shell`, which cleans up stale
// sound-server modules once it is the primary instance. Returns the process
// exit status.
int run_window_mode(WindowRunner shell);

}  // namespace merovane
