/*
 * Joins two path parts as plain text, without checking that either one exists.
 */
#include "base/path.h"

namespace merovane {

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace merovane
