#include <string>
#include <string_view>

#include "audio/linux/stale_modules.h"
#include "base/log.h"
#include "shell/shell.h"

namespace merovane::shell {
std::span<const Asset> test_page_assets();
}

// The window mode with the test pages in place of the front end; the one
// argument names another start page than index.html. "--ui SCRIPT" shows the
// real front end instead, with the test page SCRIPT run in it after its own
// scripts, to report what the pages do.
int main(int argc, char** argv) {
  merovane::log_init_from_env();
  merovane::unload_stale_modules();
  merovane::shell::ShellOptions options;
  options.window_title_follows_page = true;
  std::string page = "app://localhost/index.html";
  if (argc > 2 && std::string_view(argv[1]) == "--ui") {
    const auto* script = merovane::shell::find_asset(merovane::shell::test_page_assets(), std::string("/") + argv[2]);
    if (script == nullptr) return 2;
    options.assets = merovane::shell::ui_assets();
    options.test_script = std::string_view(reinterpret_cast<const char*>(script->bytes.data()), script->bytes.size());
  } else {
    options.assets = merovane::shell::test_page_assets();
    if (argc > 1) page = std::string("app://localhost/") + argv[1];
  }
  options.start_page = page;
  merovane::shell::run(options);
}
