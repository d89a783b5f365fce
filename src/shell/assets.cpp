/*
 * Looks an asset up by exact, case-sensitive path; the first match wins.
 */
#include "shell/assets.h"

namespace merovane::shell {

const Asset* find_asset(std::span<const Asset> assets, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const Asset& a : assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace merovane::shell
