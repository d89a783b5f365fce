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

// Replaces the content of `path` as one step: `data` goes to a new file in
// the same folder, is flushed to disk and renamed over the old one, so that
// a crash or a full disk leaves either the old content or the new, never a
// part. The new file is the target's name + ".tmp" until the rename; two
// writers, in one process or two, take turns on it. When `path` is a
// symbolic link, the file it points to is replaced and the link stays. A new
// file gets 0666 less the umask, a replaced one keeps its permission bits.
// On failure the old file is untouched and the new one removed.
Result<void> replace_file(const std::string& path, std::string_view data);

}  // namespace merovane
