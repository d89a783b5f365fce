#include "lib/window_mode.h"

#include "audio/linux/stale_modules.h"
#include "base/log.h"

namespace merovane {

int run_window_mode(WindowRunner shell) {
  log_init_from_env();
  unload_stale_modules();
  return shell();
}

}  // namespace merovane
