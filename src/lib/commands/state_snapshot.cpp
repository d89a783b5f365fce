#include "lib/commands/state_snapshot.h"

#include <utility>

#include "base/mutex.h"
#include "net/lan_ips.h"
#include "net/pairing_url.h"
#include "net/qr_svg.h"

namespace merovane {

StateSnapshot state_snapshot(CoreState& core) {
  StateSnapshot out;
  {
    MutexLock lock(core.settings_mutex);
    out.settings = core.settings;
  }
  {
    MutexLock lock(core.port_mutex);
    out.port = core.port;
  }
  {
    MutexLock lock(core.pin_mutex);
    out.pin = core.pin;
  }
  const auto addresses = list_lan_ips();
  out.qr_payload = build_qr_payload(addresses, out.port, out.pin, out.settings.pc_name);
  out.version = kAppVersion;
  out.site_url = kSiteUrl;
  out.os = "linux";
  out.pc_name = out.settings.pc_name;
  out.ips.reserve(addresses.size());
  for (const auto a : addresses) out.ips.push_back(ipv4_text(a));
  out.qr_svg = render_qr_svg(out.qr_payload);

  VideoShared& video = *core.video;
  MutexLock session_lock(core.session_mutex);
  out.session = core.session;
  out.vcam = vcam_status();
  MutexLock device_lock(video.vcam_device_mutex);
  out.vcam_device = video.vcam_device;
  MutexLock error_lock(video.vcam_error_mutex);
  out.vcam_error = video.vcam_error;
  out.audio = audio_tools_status();
  return out;
}

json::Value vcam_status_to_json(const VcamStatus& status) {
  auto v = json::Value::record();
  v.set("ready", status.ready);
  v.set("detail", status.detail);
  v.set("fix", status.fix);
  return v;
}

json::Value audio_status_to_json(const AudioStatus& status) {
  auto v = json::Value::record();
  v.set("mic_ready", status.mic_ready);
  v.set("mic_detail", status.mic_detail);
  v.set("mic_fix", status.mic_fix);
  v.set("speaker_ready", status.speaker_ready);
  v.set("speaker_detail", status.speaker_detail);
  return v;
}

json::Value state_snapshot_to_json(const StateSnapshot& s) {
  auto v = json::Value::record();
  v.set("version", s.version);
  v.set("site_url", s.site_url);
  v.set("os", s.os);
  v.set("pc_name", s.pc_name);
  v.set("port", static_cast<unsigned>(s.port));
  v.set("pin", s.pin);
  json::Array ips;
  for (const auto& ip : s.ips) ips.emplace_back(ip);
  v.set("ips", std::move(ips));
  v.set("qr_svg", s.qr_svg);
  v.set("qr_payload", s.qr_payload);
  v.set("session", s.session ? session_info_to_json(*s.session) : json::Value());
  // A Settings record always converts; null would only hide a broken writer.
  auto settings = settings_to_value(s.settings);
  v.set("settings", settings.ok() ? std::move(settings).value() : json::Value());
  v.set("vcam", vcam_status_to_json(s.vcam));
  v.set("vcam_device", json::or_null(s.vcam_device));
  v.set("vcam_error", json::or_null(s.vcam_error));
  v.set("audio", audio_status_to_json(s.audio));
  return v;
}

std::string serialize_state_snapshot(const StateSnapshot& snapshot) {
  return json::to_string(state_snapshot_to_json(snapshot));
}

json::Value cmd_get_stats(CoreState& core) {
  VideoShared& video = *core.video;
  auto v = json::Value::object();
  v.set("frames", video.frames.load(std::memory_order_relaxed));
  v.set("bytes", video.bytes.load(std::memory_order_relaxed));
  v.set("width", video.out_width.load(std::memory_order_relaxed));
  v.set("height", video.out_height.load(std::memory_order_relaxed));
  v.set("decode_us", video.decode_us.load(std::memory_order_relaxed));
  v.set("dropped", video.dropped.load(std::memory_order_relaxed));
  v.set("latency_us", core.latency_us.load(std::memory_order_relaxed));
  v.set("audio_bytes", core.audio_bytes.load(std::memory_order_relaxed));
  std::optional<std::string> device;
  {
    MutexLock lock(video.vcam_device_mutex);
    device = video.vcam_device;
  }
  std::optional<std::string> error;
  {
    MutexLock lock(video.vcam_error_mutex);
    error = video.vcam_error;
  }
  VcamSize size;
  {
    MutexLock lock(video.vcam_size_mutex);
    size = video.vcam_size;
  }
  v.set("vcam_device", json::or_null(device));
  v.set("vcam_error", json::or_null(error));
  v.set("vcam_size", json::Array{size.width, size.height});
  return v;
}

}  // namespace merovane
