/*
 * Lists the virtual video devices from sysfs in the order in which they are tried. Each matching
 * directory entry gives a path under dev_root and a name read from its own file; the sort looks at
 * those names, so they are read first.
 */
#include "vcam/linux/video_devices.h"

#include <dirent.h>

#include <algorithm>
#include <filesystem>

#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/text.h"

namespace merovane {

namespace {

constexpr std::string_view kProductWord = "Merovane";

std::string read_device_name(const std::string& entry_dir) {
  auto text = read_file(entry_dir + "/name");
  if (!text.ok() || !is_valid_utf8(*text)) return {};
  return std::string(trim_unicode(*text));
}

}  // namespace

bool named_for_product(const VideoDevice& d) {
  return d.name.find(kProductWord) != std::string::npos;
}

std::string VcamSystem::program_path() const {
  // A given search_path replaces the default entirely; the sbin folders are not added to it.
  return search_path ? *search_path : default_search_path() + ":/usr/sbin:/sbin";
}

std::vector<VideoDevice> list_video_devices(const VcamSystem& sys) {
  std::vector<VideoDevice> out;
  const std::string dir = sys.video4linux_dir();
  UniqueDir d(dir);
  if (!d) return out;
  while (const dirent* e = d.next()) {
    const std::string_view entry(e->d_name);
    if (!entry.starts_with("video")) continue;
    out.push_back({sys.dev_root + "/" + std::string(entry), read_device_name(dir + "/" + std::string(entry))});
  }
  std::stable_sort(out.begin(), out.end(), device_order);
  return out;
}

bool device_order(const VideoDevice& a, const VideoDevice& b) {
  const bool a_ours = named_for_product(a);
  const bool b_ours = named_for_product(b);
  // Exactly one of the two is named for the product here, so a_ours alone answers: true when it is
  // a, false when it is b.
  if (a_ours != b_ours) return a_ours;
  return std::filesystem::path(a.path).compare(std::filesystem::path(b.path)) < 0;
}

}  // namespace merovane
