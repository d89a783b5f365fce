/*
 * Keeps a stable id in a file, making a new one when that file is unreadable, invalid UTF-8 or
 * blank.
 */
#include "config/device_id.h"

#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "config/settings.h"

namespace merovane {

std::string load_device_id() {
  std::string path = settings_path();
  // Relies on settings_path() ending in exactly this file name.
  path.replace(path.size() - std::string_view("settings.json").size(), std::string::npos, "device-id");
  if (auto text = read_file(path); text.ok() && is_valid_utf8(*text)) {
    const auto id = trim_unicode(*text);
    if (!id.empty()) return std::string(id);
  }
  std::string id = random_hex_id(12);
  (void)write_file(path, id);
  return id;
}

}  // namespace merovane
