/*
 * Picks the folder for received files through a chain of fallbacks. receive_dir_for_setting()
 * takes a usable setting as it is and otherwise asks download_folder(), which tries the
 * user-dirs.dirs entry, then the home folder, then the temporary folder. An empty string means a
 * step has no answer, so an unreadable configuration file just leads to the next one.
 */
#include "transfer/receive_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/text.h"
#include "base/user_dirs.h"

namespace merovane {

namespace {

// The value of XDG_DOWNLOAD_DIR in user-dirs.dirs: a shell-style assignment
// of a quoted "$HOME/..." or absolute path. Anything else counts as absent.
std::string xdg_download_dir(const std::string& home) {
  std::string config = env_text("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is treated like an unset one.
  if (config.empty() || config.front() != '/') {
    if (home.empty()) return {};
    config = join_path(home, ".config");
  }
  auto text = read_file(join_path(config, "user-dirs.dirs"));
  if (!text.ok()) return {};
  std::string found;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // Without a further newline `nl` is npos and substr() takes the whole rest, so an unterminated
    // last line is read too.
    std::string_view line = trim_space(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    if (line.size() < 2 || line.front() != '"') continue;
    const std::size_t close = line.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string_view value = line.substr(1, close - 1);
    std::string path;
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      if (home.empty()) continue;
      // Dropping the 5 bytes of $HOME keeps the slash: with /home/u as home, $HOME/Files becomes
      // /home/u/Files, and a bare $HOME gives the home folder itself.
      path = home + std::string(value.substr(5));
    } else if (value.starts_with("/")) {
      path = std::string(value);
    } else {
      continue;
    }
    found = path;  // the last assignment wins, as when the shell reads it
  }
  return found;
}

}  // namespace

std::string download_folder() {
  const std::string home = home_folder();
  std::string xdg = xdg_download_dir(home);
  if (!xdg.empty()) return xdg;
  if (!home.empty()) return join_path(home, "Downloads");
  return temp_folder();
}

std::string receive_dir_for_setting(const std::string& setting) {
  // A setting that isn't valid UTF-8 isn't trimmed; being non-empty is enough.
  const bool usable = is_valid_utf8(setting) ? !trim_unicode(setting).empty() : !setting.empty();
  if (usable) return setting;
  return join_path(download_folder(), kProductFolder);
}

}  // namespace merovane
