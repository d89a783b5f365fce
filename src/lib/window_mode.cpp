#include "lib/window_mode.h"

#include <unistd.h>

#include <string_view>

#include "audio/linux/stale_modules.h"
#include "base/log.h"

namespace merovane {

int run_window_mode() {
  log_init_from_env();
  unload_stale_modules();
  // TODO(window): the GTK and WebKitGTK shell is not part of this build yet.
  constexpr std::string_view message =
      "merovane: the window mode is not built yet; run with --headless\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, message.data(), message.size());
  return 2;
}

}  // namespace merovane
