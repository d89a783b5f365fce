#include "lib/app_main.h"

#include <unistd.h>

#include <csignal>
#include <string_view>

#include "lib/headless.h"

namespace merovane {

bool wants_headless(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == "--headless") return true;
  }
  return false;
}

int app_main(int argc, char** argv, WindowRunner run_window) {
  // A peer or child that goes away must surface as EPIPE on the write that
  // notices it, never as a signal that ends the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (wants_headless(argc, argv)) run_headless();
  if (run_window != nullptr) return run_window();
  constexpr std::string_view message = "merovane: this build has no window layer; run with --headless\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, message.data(), message.size());
  return 2;
}

}  // namespace merovane
