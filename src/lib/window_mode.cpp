#include "lib/window_mode.h"

#include "base/log.h"

namespace merovane {

int run_window_mode(WindowRunner shell) {
  log_init_from_env();
  // The stale-module clean-up waits for setup_app: a second start hands over
  // before it, and a start without a display never gets there.
  return shell();
}

}  // namespace merovane
