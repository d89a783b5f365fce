#include <string>

#include "audio/linux/stale_modules.h"
#include "base/log.h"
#include "shell/shell.h"

namespace merovane::shell {
std::span<const Asset> test_page_assets();
}

// The window mode with the test pages in place of the front end; the one
// argument names another start page than index.html.
int main(int argc, char** argv) {
  merovane::log_init_from_env();
  merovane::unload_stale_modules();
  const std::string page = std::string("app://localhost/") + (argc > 1 ? argv[1] : "index.html");
  merovane::shell::ShellOptions options;
  options.assets = merovane::shell::test_page_assets();
  options.window_title_follows_page = true;
  options.start_page = page;
  merovane::shell::run(options);
}
