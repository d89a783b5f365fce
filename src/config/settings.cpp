#include "config/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/file.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/path.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/user_dirs.h"

namespace merovane {

namespace {

std::string host_name_or_default() {
  long max = sysconf(_SC_HOST_NAME_MAX);
  std::size_t size = max > 255 ? static_cast<std::size_t>(max) + 1 : 256;
  // gethostname may leave a truncated name without a terminator. The buffer is one byte longer
  // than the size passed, so the last byte can be set to zero: with a limit of 64, size is 256 and
  // buf[256] ends the text.
  std::vector<char> buf(size + 1, '\0');
  if (gethostname(buf.data(), size) != 0) return "My PC";
  buf[size] = '\0';
  return utf8_lossy(std::string(buf.data()));
}

std::string config_folder() {
  const std::string xdg = env_text("XDG_CONFIG_HOME");
  // A relative value is ignored, as the XDG rules ask; it would make the folder depend on the
  // working directory.
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  const std::string home = home_folder();
  if (!home.empty()) return join_path(home, ".config");
  return temp_folder();
}

// mkdir -p; every failure is left for the later read or write to report.
void create_folders(const std::string& path) {
  // Starting at 1 skips the root slash. For "/a/b" the folders made are "/a" at pos 2 and "/a/b"
  // at pos 4. Folders that already exist make mkdir fail harmlessly.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      const std::string part = path.substr(0, pos);
      if (!part.empty()) ::mkdir(part.c_str(), 0777);
    }
  }
}

constexpr json::Record kTrustedDevice{"TrustedDevice",
                                      json::field("id", &TrustedDevice::id).required(),
                                      json::field("name", &TrustedDevice::name).required()};

// A member of Settings without an entry here is neither saved nor loaded. Keep the entries in the
// order of the struct, because that order is the key order of the file.
constexpr json::Record kSettings{"Settings",
                                 json::field("port", &Settings::port),
                                 json::field("pc_name", &Settings::pc_name),
                                 json::field("rotation", &Settings::rotation),
                                 json::field("mirror", &Settings::mirror),
                                 json::field("flip", &Settings::flip),
                                 json::field("auto_rotate", &Settings::auto_rotate),
                                 json::field("vcam_enabled", &Settings::vcam_enabled),
                                 json::field("mic_enabled", &Settings::mic_enabled),
                                 json::field("speaker_enabled", &Settings::speaker_enabled),
                                 json::field("speaker_mirror", &Settings::speaker_mirror),
                                 json::field("vcam_width", &Settings::vcam_width),
                                 json::field("vcam_height", &Settings::vcam_height),
                                 json::field("preview_enabled", &Settings::preview_enabled),
                                 json::field("remember_devices", &Settings::remember_devices),
                                 json::field("trusted", &Settings::trusted),
                                 json::field("onboarding_done", &Settings::onboarding_done),
                                 json::field("language", &Settings::language),
                                 json::field("receive_dir", &Settings::receive_dir)};

// Two saves from different threads must not interleave their writes.
Mutex& save_mutex() {
  // Built on first use, which the language makes safe when several threads arrive together.
  static Mutex m;
  return m;
}

}  // namespace

Settings default_settings() {
  Settings s;
  s.pc_name = host_name_or_default();
  return s;
}

// Even a load creates the folder, since every caller gets the path from here. load_device_id cuts
// the file name off the end, so a rename has to be made there too.
std::string settings_path() {
  const std::string product = join_path(config_folder(), "Merovane");
  create_folders(product);
  return join_path(product, "settings.json");
}

Result<Settings> settings_from_text(std::string_view text) {
  MEROVANE_ASSIGN_OR_RETURN(auto v, json::parse(text));
  return json::read(v, default_settings());
}

std::string unreadable_copy_path(const std::string& path) { return path + ".bad"; }

Settings load_settings() {
  const std::string path = settings_path();
  auto text = read_file(path);
  if (!text.ok()) {
    // No file is the first start; anything else is the user's file lost
    // from view, which they should hear of.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      log_warn(log_target::config, "settings file {} cannot be read, using the defaults: {}", path,
               text.error().chain());
    }
    return default_settings();
  }
  auto s = settings_from_text(*text);
  if (!s.ok()) {
    log_warn(log_target::config, "settings file {} is not readable as settings, using the defaults: {}", path,
             s.error().chain());
    return default_settings();
  }
  return std::move(s).value();
}

json::Value to_json(const TrustedDevice& device) { return kTrustedDevice.write(device); }
json::Value to_json(const Settings& settings) { return kSettings.write(settings); }
Result<void> from_json(const json::Value& value, TrustedDevice& device) { return kTrustedDevice.read(value, device); }
Result<void> from_json(const json::Value& value, Settings& settings) { return kSettings.read(value, settings); }

std::string serialize_settings(const Settings& settings) { return json::to_string(to_json(settings)); }

namespace {

// Writes the value where the output stands, without leading indentation or a final newline. depth
// is the level of the line the value starts on: members go one level deeper and the closing
// bracket returns to depth. An object with port 1 at depth 0 gives "{", then two spaces and
// "port": 1, then "}" on its own line.
void render_pretty(std::string& out, const json::Value& v, int depth) {
  const auto indent = [&](int d) { out.append(static_cast<std::size_t>(d) * 2, ' '); };
  if (v.is_object()) {
    if (v.members().empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [key, member] : v.members()) {
      // The comma is written before each member but the first, so none trails the last one, which
      // JSON forbids.
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      json::write_string(out, key);
      out += ": ";
      render_pretty(out, member, depth + 1);
    }
    out += "\n";
    indent(depth);
    out += "}";
  } else if (v.is_array()) {
    if (v.as_array().empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& item : v.as_array()) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      render_pretty(out, item, depth + 1);
    }
    out += "\n";
    indent(depth);
    out += "]";
  } else {
    json::write(out, v);
  }
}

}  // namespace

std::string render_settings_file(const Settings& settings) {
  std::string out;
  render_pretty(out, to_json(settings), 0);
  return out;
}

namespace {

// A file that does not read as settings (a hand edit gone wrong, say) still
// holds the user's trusted phones and choices: its bytes are kept beside it
// before a save replaces it, an older copy giving way. False when they could
// not be kept; the save must then leave the file alone.
bool keep_unreadable_file(const std::string& path) {
  auto text = read_file(path);
  if (!text.ok() || settings_from_text(*text).ok()) return true;
  const std::string copy = unreadable_copy_path(path);
  if (auto r = replace_file(copy, *text); !r.ok()) {
    log_warn(log_target::config, "saving settings: keeping the unreadable {} as {}: {}", path, copy,
             r.error().chain());
    return false;
  }
  log_warn(log_target::config, "settings file {} was not readable as settings; its old content is kept in {}",
           path, copy);
  return true;
}

}  // namespace

void save_settings(const Settings& settings) {
  const std::string text = render_settings_file(settings);
  MutexLock lock(save_mutex());
  const std::string path = settings_path();
  if (!keep_unreadable_file(path)) return;
  auto r = replace_file(path, text);
  if (!r.ok()) log_warn(log_target::config, "saving settings: {}", r.error().chain());
}

void remove_trusted_by_id(std::vector<TrustedDevice>& trusted, std::string_view device_id) {
  // Takes no lock itself; a caller passing the list inside CoreState's settings must hold
  // settings_mutex. An unknown id changes nothing.
  std::erase_if(trusted, [&](const TrustedDevice& d) { return d.id == device_id; });
}

}  // namespace merovane
