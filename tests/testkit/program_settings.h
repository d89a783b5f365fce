#pragma once

#include <cstdint>
#include <filesystem>

#include "base/file.h"
#include "base/json.h"

namespace merovane::testkit {

// Settings for a program started by a test or a benchmark: its port (0 for
// any free one) and no sound devices, which would reach into whatever sound
// server the machine runs.
inline json::Value program_settings(std::uint16_t port) {
  json::Value settings = json::Value::object();
  settings.set("port", port);
  settings.set("mic_enabled", false);
  settings.set("speaker_enabled", false);
  return settings;
}

// Writes `settings` where a program started with XDG_CONFIG_HOME=`config_home`
// reads them. False when the file could not be written.
inline bool write_program_settings(const std::filesystem::path& config_home, const json::Value& settings) {
  std::error_code ec;
  std::filesystem::create_directories(config_home / "Merovane", ec);
  return write_file((config_home / "Merovane" / "settings.json").string(), json::to_string(settings)).ok();
}

}  // namespace merovane::testkit
