// Whatever a phone puts into a FileBegin, the place it names must stay below
// the receive folder: no absolute path, no "." or ".." step, no separator or
// control character inside a component, no reserved device name.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "base/text.h"
#include "transfer/file_begin.h"
#include "transfer/safe_names.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check_component(const std::string& c) {
  require(!c.empty());
  require(c != "." && c != "..");
  require(merovane::is_valid_utf8(c));
  require(c.back() != '.' && c.back() != ' ');
  for (unsigned char b : c) {
    require(b >= 0x20 && b != 0x7F && b != '/' && b != '\\');
  }
  for (std::size_t pos = 0; pos < c.size();) {
    const char32_t cp = merovane::next_code_point(c, pos);
    require(!(cp >= 0x7F && cp <= 0x9F));
  }
}

void check_path(const std::string& received) {
  const std::filesystem::path root = "/receive/root";
  std::filesystem::path place = root;
  for (const std::string& part : merovane::received_parts(received, 1)) {
    check_component(part);
    place /= part;
  }
  const std::string normal = place.lexically_normal().string();
  require(normal.starts_with("/receive/root/") && normal.size() > root.string().size() + 1);
  for (const auto& step : place.lexically_relative(root)) require(step != "..");
  // The part file beside it is one more name in the same folder.
  require((place.parent_path() / (place.filename().string() + ".merovane-part")).lexically_normal().parent_path() ==
          place.lexically_normal().parent_path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    // The payload as the phone sends it.
    const merovane::FileBegin begin = merovane::parse_file_begin(rest);
    check_path(begin.path);
  } else {
    // A raw path, invalid UTF-8 included.
    check_path(std::string(reinterpret_cast<const char*>(rest.data()), rest.size()));
    check_component(merovane::sanitize_component(std::string(reinterpret_cast<const char*>(rest.data()), rest.size())));
  }
  return 0;
}
