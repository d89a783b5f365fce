#include "transfer/safe_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"

namespace merovane {

namespace {

bool replaced_char(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'<': case U'>': case U':': case U'"': case U'/':
    case U'\\': case U'|': case U'?': case U'*':
      return true;
    default:
      return false;
  }
}

bool reserved_device_name(std::string_view s) {
  const std::size_t dot = s.find('.');
  std::string head(s.substr(0, dot));
  for (char& c : head) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (auto name : kPlain) {
    if (head == name) return true;
  }
  return head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) && head[3] >= '1' &&
         head[3] <= '9';
}

bool metadata_readable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// How a file system says it has no hard links (FUSE mounts and FAT say EPERM).
bool links_unsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL; }

// Renames without ever replacing `to`, as far as the file system allows;
// EEXIST when it is taken.
int rename_exclusive(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (!links_unsupported(errno)) return errno;
  // Neither (some FUSE mounts): without a last way every received file
  // would be deleted as incomplete. Claim the name with an exclusive create,
  // which such mounts do support, then rename over the claim: the rename
  // replaces only our own empty placeholder. Only a program that deletes the
  // placeholder and puts a file there in between could lose its file; no
  // call of such a file system closes that gap.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  const int err = errno;
  ::unlink(to.c_str());
  return err;
}

// The longest start of `text` of at most `limit` bytes that ends at a
// character boundary (`text` is valid UTF-8).
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string fit_name(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) return std::string(name);
  const std::size_t dot = name.rfind('.');
  std::string_view ext;
  if (dot != std::string_view::npos && dot != 0 && name.size() - dot <= kKeptExtensionMax &&
      name.size() - dot < limit) {
    ext = name.substr(dot);
  }
  std::string out(utf8_prefix(name.substr(0, name.size() - ext.size()), limit - ext.size()));
  if (ext.empty()) {
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  }
  out.append(ext);
  return out.empty() ? "_" : out;
}

std::string sanitize_name_chars(std::string_view text) {
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = utf8_lossy(text);
    text = lossy;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (replaced_char(next_code_point(text, pos))) {
      out.push_back('_');
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

std::string sanitize_component(std::string_view name) {
  std::string s = sanitize_name_chars(name);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  if (s.empty()) return "_";
  if (reserved_device_name(s)) s.insert(0, "_");
  // Cut last, so that the cut keeps what the rules above made of the start.
  return fit_name(s, kComponentMax);
}

std::vector<std::string> split_safe_parts(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    const std::string_view piece = path.substr(start, i - start);
    start = i + 1;
    if (piece.empty() || piece == "." || piece == "..") continue;
    parts.push_back(sanitize_component(piece));
  }
  return parts;
}

std::string numbered_path(const std::string& path, std::uint64_t n) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = utf8_lossy(slash == std::string::npos ? path : path.substr(slash + 1));
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  const std::string number = fmt::format(" ({})", n);
  const std::size_t room = number.size() + ext.size();
  const std::string_view kept = room < kNameMax ? utf8_prefix(stem, kNameMax - room) : std::string_view(stem);
  return folder + fmt::format("{}{}{}", kept, number, ext);
}

std::string unique_path(const std::string& path) {
  if (!metadata_readable(path)) return path;
  for (std::uint64_t n = 2; n <= 9999; ++n) {
    std::string candidate = numbered_path(path, n);
    if (!metadata_readable(candidate)) return candidate;
  }
  return numbered_path(path, now_ms());
}

Result<std::string> rename_no_replace(const std::string& from, const std::string& to) {
  // The rename itself tests each name, so a file that appeared under the
  // chosen name since unique_path looked is never replaced.
  int err = rename_exclusive(from, to);
  if (err == 0) return to;
  for (std::uint64_t n = 2; err == EEXIST && n <= 10000; ++n) {
    std::string candidate = numbered_path(to, n <= 9999 ? n : now_ms());
    err = rename_exclusive(from, candidate);
    if (err == 0) return candidate;
  }
  return errno_error(err);
}

}  // namespace merovane
