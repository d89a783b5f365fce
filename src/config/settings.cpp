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
#include "base/mutex.h"
#include "base/text.h"
#include "base/user_dirs.h"

namespace merovane {

namespace {

std::string host_name_or_default() {
  long max = sysconf(_SC_HOST_NAME_MAX);
  std::size_t size = max > 255 ? static_cast<std::size_t>(max) + 1 : 256;
  std::vector<char> buf(size + 1, '\0');
  if (gethostname(buf.data(), size) != 0) return "My PC";
  buf[size] = '\0';
  return utf8_lossy(std::string(buf.data()));
}

std::string join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string config_folder() {
  const std::string xdg = env_text("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  const std::string home = home_folder();
  if (!home.empty()) return join(home, ".config");
  return temp_folder();
}

// mkdir -p; every failure is left for the later read or write to report.
void create_folders(const std::string& path) {
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      const std::string part = path.substr(0, pos);
      if (!part.empty()) ::mkdir(part.c_str(), 0777);
    }
  }
}

Result<TrustedDevice> read_trusted(const json::Value& v) {
  TrustedDevice d;
  json::RecordReader r("TrustedDevice");
  r.field("id", d.id).required().field("name", d.name).required();
  MEROVANE_TRY(r.read(v));
  return d;
}

// One reader for the file and for values; `s` must hold the defaults.
json::RecordReader settings_reader(Settings& s) {
  json::RecordReader r("Settings");
  r.field("port", s.port)
      .field("pc_name", s.pc_name)
      .field("rotation", s.rotation)
      .field("mirror", s.mirror)
      .field("flip", s.flip)
      .field("auto_rotate", s.auto_rotate)
      .field("vcam_enabled", s.vcam_enabled)
      .field("mic_enabled", s.mic_enabled)
      .field("speaker_enabled", s.speaker_enabled)
      .field("speaker_mirror", s.speaker_mirror)
      .field("vcam_width", s.vcam_width)
      .field("vcam_height", s.vcam_height)
      .field("preview_enabled", s.preview_enabled)
      .field("remember_devices", s.remember_devices)
      .custom("trusted", [&s](const json::Value& v) { return json::read_list(v, s.trusted, read_trusted); })
      .field("onboarding_done", s.onboarding_done)
      .field("language", s.language)
      .field("receive_dir", s.receive_dir);
  return r;
}

// Two saves from different threads must not interleave their writes.
Mutex& save_mutex() {
  static Mutex m;
  return m;
}

}  // namespace

Settings default_settings() {
  Settings s;
  s.pc_name = host_name_or_default();
  return s;
}

std::string settings_path() {
  const std::string product = join(config_folder(), "Merovane");
  create_folders(product);
  return join(product, "settings.json");
}

Result<Settings> settings_from_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok()) return std::move(v).take_error();
  return settings_from_value(*v);
}

Result<Settings> settings_from_value(const json::Value& value) {
  Settings s = default_settings();
  MEROVANE_TRY(settings_reader(s).read(value));
  return s;
}

Settings load_settings() {
  auto text = read_file(settings_path());
  if (!text.ok()) return default_settings();
  auto s = settings_from_text(*text);
  if (!s.ok()) return default_settings();
  return std::move(s).value();
}

Result<json::Value> settings_to_value(const Settings& s) {
  json::Value trusted{json::Array{}};
  for (const auto& d : s.trusted) {
    trusted.push(json::Value::record().set("id", d.id).set("name", d.name));
  }
  json::Value v = json::Value::record();
  v.set("port", static_cast<unsigned>(s.port))
      .set("pc_name", s.pc_name)
      .set("rotation", s.rotation)
      .set("mirror", s.mirror)
      .set("flip", s.flip)
      .set("auto_rotate", s.auto_rotate)
      .set("vcam_enabled", s.vcam_enabled)
      .set("mic_enabled", s.mic_enabled)
      .set("speaker_enabled", s.speaker_enabled)
      .set("speaker_mirror", s.speaker_mirror)
      .set("vcam_width", s.vcam_width)
      .set("vcam_height", s.vcam_height)
      .set("preview_enabled", s.preview_enabled)
      .set("remember_devices", s.remember_devices)
      .set("trusted", std::move(trusted))
      .set("onboarding_done", s.onboarding_done)
      .set("language", s.language)
      .set("receive_dir", s.receive_dir);
  return v;
}

std::string serialize_settings(const Settings& settings) {
  return json::to_string(settings_to_value(settings).value());
}

namespace {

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
  render_pretty(out, settings_to_value(settings).value(), 0);
  return out;
}

void save_settings(const Settings& settings) {
  const std::string text = render_settings_file(settings);
  MutexLock lock(save_mutex());
  auto r = replace_file(settings_path(), text);
  if (!r.ok()) log_warn(log_target::config, "saving settings: {}", r.error().message());
}

void remove_trusted_by_id(std::vector<TrustedDevice>& trusted, std::string_view device_id) {
  std::erase_if(trusted, [&](const TrustedDevice& d) { return d.id == device_id; });
}

}  // namespace merovane
