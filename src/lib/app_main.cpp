#include "lib/app_main.h"

#include <cstring>

#include "base/log.h"

namespace merovane {

int app_main(int argc, char** argv) {
  log_init_from_env();
  (void)argc;
  (void)argv;
  return 0;
}

}  // namespace merovane
