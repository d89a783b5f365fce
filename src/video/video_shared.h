#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/mutex.h"

namespace merovane {

struct Settings;

// The user's transform of the output picture.
struct UserTransform {
  std::uint32_t rotation = 0;
  bool mirror = false;
  bool flip = false;
};

struct VcamSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Video statistics, output switches, user transform and virtual-camera state,
// shared by the media session, the commands, the statistics and both video
// threads. Each mutex guards only its own field and is held only for a copy
// or an exchange; counters and flags use relaxed atomics.
struct VideoShared {
  Mutex vcam_device_mutex ACQUIRED_BEFORE(vcam_error_mutex);
  std::optional<std::string> vcam_device GUARDED_BY(vcam_device_mutex);
  Mutex vcam_error_mutex;
  std::optional<std::string> vcam_error GUARDED_BY(vcam_error_mutex);

  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> decode_us{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint32_t> out_width{0};
  std::atomic<std::uint32_t> out_height{0};

  Mutex transform_mutex;
  UserTransform transform GUARDED_BY(transform_mutex);
  Mutex vcam_size_mutex;
  VcamSize vcam_size GUARDED_BY(vcam_size_mutex);

  std::atomic<std::uint32_t> phone_rotation{0};
  std::atomic<bool> vcam_enabled{true};
  std::atomic<bool> preview_enabled{true};
  std::atomic<bool> need_keyframe{false};
  std::atomic<bool> auto_rotate{true};
  std::atomic<bool> screen_share{false};
};

// The start-up values: transform and switches from the settings, the
// virtual-camera size raised to at least 320 x 240.
std::shared_ptr<VideoShared> make_video_shared(const Settings& settings);

// One message of video_queue.
struct VideoMsg {
  enum class Kind { Config, Sample, Reset, RefreshOutput, Stop };
  Kind kind = Kind::Reset;
  std::vector<std::uint8_t> data;  // Config: parameter sets; Sample: one access unit
  bool keyframe = false;           // Sample only

  static VideoMsg config(std::vector<std::uint8_t> d) { return {Kind::Config, std::move(d), false}; }
  static VideoMsg sample(std::vector<std::uint8_t> d, bool key) { return {Kind::Sample, std::move(d), key}; }
  static VideoMsg reset() { return {Kind::Reset, {}, false}; }
  static VideoMsg refresh_output() { return {Kind::RefreshOutput, {}, false}; }
  static VideoMsg stop() { return {Kind::Stop, {}, false}; }
};

inline constexpr std::size_t kVideoQueueCapacity = 12;

using VideoSender = Sender<VideoMsg>;
using VideoReceiver = Receiver<VideoMsg>;

}  // namespace merovane
