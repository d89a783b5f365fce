/*
 * Collects what the pages show from the core's shared state and turns it into JSON. state_snapshot
 * builds the full picture: it copies fields under their locks, derives the QR code from the copies
 * and runs the device checks. cmd_get_stats reads only the counters and camera details that change
 * while streaming. Both fill a plain struct first, and the constant record tables then pair its
 * members with JSON keys, so none of the locks taken here is held while JSON is written.
 */
#include "lib/commands/state_snapshot.h"

#include <utility>

#include "base/json_record.h"
#include "base/mutex.h"
#include "net/lan_ips.h"
#include "net/pairing_url.h"
#include "net/qr_svg.h"

namespace merovane {

StateSnapshot state_snapshot(CoreState& core) {
  StateSnapshot out;
  {
    // Each of these three blocks drops its lock before the next one starts, so no lock is held
    // during the address listing and QR rendering below. The price is that settings, port and PIN
    // may stem from slightly different moments.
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
  // Listed once and used for both the QR payload and the ips field, so the two agree. Port, PIN
  // and PC name in the payload likewise come from the copies in this snapshot, not from a second
  // read of the core.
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
  // From here on the guards live to the end of the function, so locks pile up in the order
  // session, device, error. Code that needs more than one of them must take them in this order, or
  // two threads can block each other. Whoever waits for the session lock also waits for both
  // status checks.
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

namespace {

constexpr json::Record kVcamStatus{"VcamStatus",
                                   json::field("ready", &VcamStatus::ready),
                                   json::field("detail", &VcamStatus::detail),
                                   json::field("fix", &VcamStatus::fix)};

constexpr json::Record kAudioStatus{"AudioStatus",
                                    json::field("mic_ready", &AudioStatus::mic_ready),
                                    json::field("mic_detail", &AudioStatus::mic_detail),
                                    json::field("mic_fix", &AudioStatus::mic_fix),
                                    json::field("speaker_ready", &AudioStatus::speaker_ready),
                                    json::field("speaker_detail", &AudioStatus::speaker_detail)};

// The strings are the names the pages read, so a member can be renamed freely but its key cannot.
// A member added to the struct does not reach the pages until it is listed here too.
constexpr json::Record kStateSnapshot{"StateSnapshot",
                                      json::field("version", &StateSnapshot::version),
                                      json::field("site_url", &StateSnapshot::site_url),
                                      json::field("os", &StateSnapshot::os),
                                      json::field("pc_name", &StateSnapshot::pc_name),
                                      json::field("port", &StateSnapshot::port),
                                      json::field("pin", &StateSnapshot::pin),
                                      json::field("ips", &StateSnapshot::ips),
                                      json::field("qr_svg", &StateSnapshot::qr_svg),
                                      json::field("qr_payload", &StateSnapshot::qr_payload),
                                      json::field("session", &StateSnapshot::session),
                                      json::field("settings", &StateSnapshot::settings),
                                      json::field("vcam", &StateSnapshot::vcam),
                                      json::field("vcam_device", &StateSnapshot::vcam_device),
                                      json::field("vcam_error", &StateSnapshot::vcam_error),
                                      json::field("audio", &StateSnapshot::audio)};

// A size as the pages read it: [width, height].
struct SizePair {
  // A size of 1280 by 720 becomes [1280, 720], not an object with named members.
  json::Value write(const VcamSize& size) const { return json::Array{size.width, size.height}; }
};

// A new key goes in at its place in byte order, not at the end: vcam_error stands before vcam_size
// because "e" sorts before "s".
constexpr json::Record kLiveStats{"LiveStats",
                                  json::field("audio_bytes", &LiveStats::audio_bytes),
                                  json::field("bytes", &LiveStats::bytes),
                                  json::field("decode_us", &LiveStats::decode_us),
                                  json::field("dropped", &LiveStats::dropped),
                                  json::field("frames", &LiveStats::frames),
                                  json::field("height", &LiveStats::height),
                                  json::field("latency_us", &LiveStats::latency_us),
                                  json::field("vcam_device", &LiveStats::vcam_device),
                                  json::field("vcam_error", &LiveStats::vcam_error),
                                  json::field("vcam_size", &LiveStats::vcam_size, SizePair{}),
                                  json::field("width", &LiveStats::width)};

}  // namespace

json::Value to_json(const LiveStats& stats) { return kLiveStats.write(stats); }
json::Value to_json(const VcamStatus& status) { return kVcamStatus.write(status); }
json::Value to_json(const AudioStatus& status) { return kAudioStatus.write(status); }
json::Value to_json(const StateSnapshot& snapshot) { return kStateSnapshot.write(snapshot); }

json::Value cmd_get_stats(CoreState& core) {
  VideoShared& video = *core.video;
  LiveStats v;
  // Relaxed loads suffice because each counter is read for itself and guards no other data. The
  // figures are not one consistent set: around a change of size, width may still be the old one
  // and height already the new.
  v.frames = video.frames.load(std::memory_order_relaxed);
  v.bytes = video.bytes.load(std::memory_order_relaxed);
  v.width = video.out_width.load(std::memory_order_relaxed);
  v.height = video.out_height.load(std::memory_order_relaxed);
  v.decode_us = video.decode_us.load(std::memory_order_relaxed);
  v.dropped = video.dropped.load(std::memory_order_relaxed);
  v.latency_us = core.latency_us.load(std::memory_order_relaxed);
  v.audio_bytes = core.audio_bytes.load(std::memory_order_relaxed);
  // The guard lives inside the lambda and is released once the return value has been copied, so
  // each lock is gone before the next is taken.
  v.vcam_device = [&video] {
    MutexLock lock(video.vcam_device_mutex);
    return video.vcam_device;
  }();
  v.vcam_error = [&video] {
    MutexLock lock(video.vcam_error_mutex);
    return video.vcam_error;
  }();
  v.vcam_size = [&video] {
    MutexLock lock(video.vcam_size_mutex);
    return video.vcam_size;
  }();
  return to_json(v);
}

}  // namespace merovane
