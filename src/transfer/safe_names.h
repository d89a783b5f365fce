#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace merovane {

// Every name the phone sends becomes a relative path below the receive folder
// through these functions, before anything is created.

// Splits a received relative path at slashes and backslashes, drops empty,
// "." and ".." pieces (".." never climbs; it is simply left out) and cleans
// the rest with sanitize_component. Every element is non-empty and holds no
// separator; the list is empty when nothing remains.
std::vector<std::string> split_safe_parts(std::string_view path);

// One cleaned file or folder name, never empty: forbidden characters become
// "_", trailing dots and spaces go, a reserved device name gets "_" in front,
// and nothing is left of it that could mean "." or "..".
std::string sanitize_component(std::string_view name);

// Replaces every character below U+0020, from U+007F to U+009F, and each of
// < > : " / \ | ? * by one "_". Invalid UTF-8 is first replaced by U+FFFD.
std::string sanitize_name_chars(std::string_view text);

// `path` when its metadata cannot be read (following links); otherwise the
// first "stem (n).ext" for n = 2..9999 in the same folder that cannot be
// read, or the current milliseconds in place of n. Only tests names: a name
// can be taken right after the test.
std::string unique_path(const std::string& path);

// "stem (n).ext" of the file name of `path`, in the same folder.
std::string numbered_path(const std::string& path, std::uint64_t n);

// Renames `from` to `to`, or to the next numbered name while the name is
// taken, never replacing an existing entry. Returns the name used.
Result<std::string> rename_no_replace(const std::string& from, const std::string& to);

}  // namespace merovane
