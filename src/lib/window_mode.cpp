#include "lib/window_mode.h"

#include <unistd.h>

#include <string_view>

#include "base/log.h"

// The window layer (GTK and WebKitGTK) lives outside the core and is linked
// only into the program; test programs of the core go without it.
extern "C" [[gnu::weak]] int merovane_window_shell();

namespace merovane {

int run_window_mode() {
  log_init_from_env();
  // The stale-module clean-up waits for setup_app: a second start hands over
  // before it, and a start without a display never gets there.
  if (merovane_window_shell != nullptr) return merovane_window_shell();
  constexpr std::string_view message =
      "merovane: this build has no window layer; run with --headless\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, message.data(), message.size());
  return 2;
}

}  // namespace merovane
