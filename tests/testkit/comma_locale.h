#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "testkit/program.h"

namespace merovane::testkit {

inline constexpr const char* kCommaLocale = "de_DE.UTF-8";

// Builds de_DE.UTF-8, whose decimal separator is a comma, into `dir` with
// localedef; a process finds it with LOCPATH=dir, so the machine's own
// locales stay untouched. An empty text on success, otherwise why it could
// not be made (no localedef, or no locale sources: Debian's "locales").
inline std::string make_comma_locale(const std::filesystem::path& dir) {
  if (!std::filesystem::exists("/usr/bin/localedef")) return "no /usr/bin/localedef";
  Program localedef("/usr/bin/localedef", {"-i", "de_DE", "-f", "UTF-8", (dir / kCommaLocale).string()}, {});
  const auto status = localedef.wait_exit(std::chrono::seconds(60));
  const std::string err = localedef.drain_stderr(std::chrono::seconds(1));
  if (!status || *status != 0 || !std::filesystem::exists(dir / kCommaLocale / "LC_NUMERIC")) {
    return "localedef -i de_DE -f UTF-8 failed: " + err;
  }
  return {};
}

}  // namespace merovane::testkit
