#include "lib/app_main.h"

#include <csignal>
#include <string_view>

#include "lib/headless.h"
#include "lib/window_mode.h"

namespace merovane {

bool wants_headless(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == "--headless") return true;
  }
  return false;
}

int app_main(int argc, char** argv) {
  // A peer or child that goes away must surface as EPIPE on the write that
  // notices it, never as a signal that ends the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (wants_headless(argc, argv)) run_headless();
  return run_window_mode();
}

}  // namespace merovane
