#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace merovane {

// A phone remembered after PIN pairing; accepted later without a PIN.
struct TrustedDevice {
  std::string id;
  std::string name;

  friend bool operator==(const TrustedDevice&, const TrustedDevice&) = default;
};

// The user's persisted settings. Field order is binding: it is the key order
// of the settings file and of every JSON text written of the record, and the
// order of the positional form the readers accept.
struct Settings {
  std::uint16_t port = 47321;
  std::string pc_name;  // default_settings() fills in the host name
  std::uint32_t rotation = 0;
  bool mirror = false;
  bool flip = false;
  bool auto_rotate = true;
  bool vcam_enabled = true;
  bool mic_enabled = true;
  bool speaker_enabled = true;
  bool speaker_mirror = false;
  std::uint32_t vcam_width = 1280;
  std::uint32_t vcam_height = 720;
  bool preview_enabled = true;
  bool remember_devices = true;
  std::vector<TrustedDevice> trusted;
  bool onboarding_done = false;
  std::string language = "en";
  std::string receive_dir;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The defaults, with pc_name the host name (invalid UTF-8 replaced), or
// "My PC" when the host name cannot be read.
Settings default_settings();

// The path of "settings.json" in the product folder; creates the folder.
std::string settings_path();

// Reads the settings file; any problem gives the defaults. Never writes. A
// file that is there but cannot be read, or does not read as settings, is
// logged as a warning naming the file and the reason.
Settings load_settings();

// Writes the whole record to the file, replacing it in one step (see
// replace_file): a crash or a full disk leaves the previous file whole. A
// file there that does not read as settings is first copied to
// "settings.json.bad" (replacing an older copy); when that copy fails the
// file is left as it is and nothing is saved. Failures are only logged
// ("saving settings: {}").
void save_settings(const Settings& settings);

// Where save_settings keeps the bytes of an unreadable settings file.
std::string unreadable_copy_path(const std::string& settings_file);

// The indented text of the settings file.
std::string render_settings_file(const Settings& settings);

// Reads settings from JSON text by the strict record rules; absent keys take
// the defaults.
Result<Settings> settings_from_text(std::string_view text);

// The records as JSON, keys in declaration order; from_json reads by the
// strict record rules into a target holding the defaults (for Settings,
// default_settings()), the error text being the reader's.
json::Value to_json(const TrustedDevice& device);
json::Value to_json(const Settings& settings);
Result<void> from_json(const json::Value& value, TrustedDevice& device);
Result<void> from_json(const json::Value& value, Settings& settings);

// Compact JSON of the record, keys in declaration order.
std::string serialize_settings(const Settings& settings);

// Drops every trusted entry with this id, keeping the others in order.
void remove_trusted_by_id(std::vector<TrustedDevice>& trusted, std::string_view device_id);

}  // namespace merovane
