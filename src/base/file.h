#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace merovane {

// Reads a whole file as bytes.
Result<std::string> read_file(const std::string& path);

// Writes `data` to `path` in place: created with 0666 less the umask, or
// truncated. No temporary file, no rename, no flush to disk.
Result<void> write_file(const std::string& path, std::string_view data);

}  // namespace merovane
