#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace merovane {

// Every name the phone sends becomes a relative path below the receive folder
// through these functions, before anything is created.

// The longest name one path component may have on the file systems a
// receive folder lives on (ext4, btrfs, xfs, tmpfs: 255 bytes).
inline constexpr std::size_t kNameMax = 255;
// Room a received name keeps for what is added to it later: " (n)" of a
// taken name (n up to 13 digits: a counter to 9999 or the milliseconds) and
// the 14-byte part-file suffix.
inline constexpr std::size_t kNumberRoom = 16;
inline constexpr std::size_t kPartRoom = 14;
inline constexpr std::size_t kComponentMax = kNameMax - kNumberRoom - kPartRoom;
// The longest extension a shortened name keeps, its dot included.
inline constexpr std::size_t kKeptExtensionMax = 16;

// Splits a received relative path at slashes and backslashes, drops empty,
// "." and ".." pieces (".." never climbs; it is simply left out) and cleans
// the rest with sanitize_component. Every element is non-empty and holds no
// separator; the list is empty when nothing remains.
std::vector<std::string> split_safe_parts(std::string_view path);

// One cleaned file or folder name, never empty: forbidden characters become
// "_", trailing dots and spaces go, a reserved device name gets "_" in front,
// and nothing is left of it that could mean "." or "..". A name longer than
// kComponentMax bytes is shortened to fit (see fit_name).
std::string sanitize_component(std::string_view name);

// `name` (valid UTF-8) when it has at most `limit` bytes; otherwise cut at a
// character boundary to fit, keeping its extension (the last "." and what
// follows, when not the first byte and at most kKeptExtensionMax bytes). A
// cut name loses trailing dots and spaces; never empty.
std::string fit_name(std::string_view name, std::size_t limit);

// Replaces every character below U+0020, from U+007F to U+009F, and each of
// < > : " / \ | ? * by one "_". Invalid UTF-8 is first replaced by U+FFFD.
std::string sanitize_name_chars(std::string_view text);

// `path` when its metadata cannot be read (following links); otherwise the
// first "stem (n).ext" for n = 2..9999 in the same folder that cannot be
// read, or the current milliseconds in place of n. Only tests names: a name
// can be taken right after the test.
std::string unique_path(const std::string& path);

// "stem (n).ext" of the file name of `path`, in the same folder; the stem is
// cut at a character boundary when the name would pass kNameMax bytes.
std::string numbered_path(const std::string& path, std::uint64_t n);

// Renames `from` to `to`, or to the next numbered name while the name is
// taken, never replacing an existing entry. Returns the name used.
Result<std::string> rename_no_replace(const std::string& from, const std::string& to);

}  // namespace merovane
