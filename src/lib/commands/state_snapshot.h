#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/linux/audio_status.h"
#include "base/json.h"
#include "config/settings.h"
#include "core/core_state.h"
#include "core/session_info.h"
#include "vcam/linux/vcam_status.h"

namespace merovane {

inline constexpr std::string_view kAppVersion = "1.2.1";
inline constexpr std::string_view kSiteUrl = "https://merovane.app";

// Everything the pages need to draw themselves. Field order is the key order
// of the JSON form.
struct StateSnapshot {
  std::string version;
  std::string site_url;
  std::string os;
  std::string pc_name;
  std::uint16_t port = 0;
  std::string pin;
  std::vector<std::string> ips;
  std::string qr_svg;
  std::string qr_payload;
  std::optional<SessionInfo> session;
  Settings settings;
  VcamStatus vcam;
  std::optional<std::string> vcam_device;
  std::optional<std::string> vcam_error;
  AudioStatus audio;
};

// Never fails. Runs the virtual-camera and sound-server checks (external
// programs) while holding the session lock, the sound-server check also under
// the virtual-camera device and error locks, so the session record and the
// device state shown belong together; settings, port and PIN are copied
// first, one lock at a time.
StateSnapshot state_snapshot(CoreState& core);

// The records as JSON, keys in declaration order.
json::Value to_json(const StateSnapshot& snapshot);
json::Value to_json(const VcamStatus& status);
json::Value to_json(const AudioStatus& status);

// The live counters the pages poll. Members in the order of their JSON keys
// (ascending byte order, as the pages have always received them).
struct LiveStats {
  std::uint64_t audio_bytes = 0;
  std::uint64_t bytes = 0;
  std::uint64_t decode_us = 0;
  std::uint64_t dropped = 0;
  std::uint64_t frames = 0;
  std::uint32_t height = 0;
  std::uint64_t latency_us = 0;
  std::optional<std::string> vcam_device;
  std::optional<std::string> vcam_error;
  VcamSize vcam_size;  // written as [width, height]
  std::uint32_t width = 0;
};

json::Value to_json(const LiveStats& stats);

// The live counters as JSON. Holds at most one lock at a time and never
// waits on anything else.
json::Value cmd_get_stats(CoreState& core);

}  // namespace merovane
