#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace merovane {

// Reads a whole file as bytes.
Result<std::string> read_file(const std::string& path);

// Writes `data` to `path` in place: created 0600 (less the umask), or
// truncated, keeping its permission bits. No temporary file, no rename, no
// flush to disk.
Result<void> write_file(const std::string& path, std::string_view data);

// Replaces the content of `path` as one step: `data` goes to a new file in
// the same folder, is flushed to disk and renamed over the old one, so that
// a crash or a full disk leaves either the old content or the new, never a
// part. The new file is the target's name + ".tmp" until the rename; two
// writers, in one process or two, take turns on it, each waiting at most
// kReplaceLockWait for the other. When `path` is a
// symbolic link, the file it points to is replaced and the link stays. A new
// file gets 0600 (less the umask), a replaced one keeps its permission bits.
// On failure the old file is untouched and the new one removed.
Result<void> replace_file(const std::string& path, std::string_view data);
inline constexpr std::chrono::milliseconds kReplaceLockWait{5000};

// Takes the flock `op` (LOCK_SH or LOCK_EX) on `fd`, waiting at most `wait`
// for a holder to let go: a lock any other process can hold is never waited
// for without an end. False when it is still held then (errno EWOULDBLOCK)
// or on another error (errno says which).
bool lock_within(int fd, int op, std::chrono::milliseconds wait);

// Makes `path` a folder of this user's alone, for files no other local user
// may read, replace or plant: created 0700 when missing (its parent must
// exist), then used only while it is a folder, not a link, owned by the
// effective user; group and other access is taken away. Otherwise an error
// "refusing {path}: ..." that says which test failed.
Result<void> make_private_folder(const std::string& path);

}  // namespace merovane
