#include "audio/linux/stale_modules.h"
#include "base/log.h"
#include "shell/shell.h"

namespace merovane::shell {
std::span<const Asset> test_page_assets();
}

// The window mode with the test page in place of the front end.
int main() {
  merovane::log_init_from_env();
  merovane::unload_stale_modules();
  merovane::shell::run(merovane::shell::ShellOptions{merovane::shell::test_page_assets(), true});
}
