#include "shell/fonts.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <sys/mman.h>

#include <optional>

#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/log.h"

namespace merovane::shell {
namespace {

constexpr std::string_view kLog = "shell";

bool is_font_file(std::string_view path) {
  if (!path.starts_with("/fonts/")) return false;
  return path.ends_with(".woff2") || path.ends_with(".woff") || path.ends_with(".ttf") ||
         path.ends_with(".otf");
}

bool write_all(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// The font as a plain TrueType/OpenType file. Pango shapes with HarfBuzz,
// which reads the file itself and knows no WOFF compression; FreeType does,
// and hands back the whole rebuilt font when asked for the table tag 0.
std::optional<std::vector<unsigned char>> as_sfnt(std::span<const unsigned char> bytes) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return std::nullopt;
  std::optional<std::vector<unsigned char>> out;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) == 0) {
    FT_ULong size = 0;
    if (FT_Load_Sfnt_Table(face, 0, 0, nullptr, &size) == 0 && size > 0) {
      std::vector<unsigned char> sfnt(size);
      if (FT_Load_Sfnt_Table(face, 0, 0, sfnt.data(), &size) == 0) out = std::move(sfnt);
    }
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return out;
}

// fontconfig and FreeType open fonts by file name, and these files live only
// inside the program. An anonymous in-memory file gives each a name
// (/proc/self/fd/N) without leaving anything on disk; it has to stay open as
// long as fontconfig may read it, which is the whole process.
std::vector<UniqueFd>& font_files() {
  static auto* files = new std::vector<UniqueFd>;
  return *files;
}

}  // namespace

std::size_t register_asset_fonts(std::span<const Asset> assets) {
  std::size_t added = 0;
  for (const Asset& asset : assets) {
    if (!is_font_file(asset.path)) continue;
    const auto sfnt = as_sfnt(asset.bytes);
    UniqueFd fd(sfnt ? ::memfd_create("merovane-font", MFD_CLOEXEC) : -1);
    if (!fd || !write_all(fd.get(), *sfnt)) {
      log_warn(kLog, "the font {} cannot be made available to GTK", asset.path);
      continue;
    }
    const std::string name = "/proc/self/fd/" + std::to_string(fd.get());
    if (FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(name.c_str())) == FcFalse) {
      log_warn(kLog, "fontconfig refuses the font {}", asset.path);
      continue;
    }
    font_files().push_back(std::move(fd));
    ++added;
  }
  return added;
}

}  // namespace merovane::shell
