/*
 * Runs the output as a series of turns: waiting control messages first, then one bounded wait for
 * a frame, then a picture or placeholder for the virtual camera. A frame is turned, fitted to a
 * 16:9 size, sent and at intervals encoded as a preview, after which its buffer returns to the
 * slot. had_frame_ and last_frame_ decide when the placeholder takes over. Transform and switches
 * are read from VideoShared for each frame, so a change shows in the next one.
 */
#include "video/video_output.h"

#include <algorithm>
#include <utility>

#include "base/mutex.h"
#include "frame/jpeg_preview.h"
#include "frame/output_stages.h"
#include "frame/placeholder.h"
#include "frame/rotate.h"
#include "video/preview_url.h"

namespace merovane {

namespace {

constexpr auto kPreviewEvery = std::chrono::milliseconds(66);
constexpr auto kPlaceholderEvery = std::chrono::milliseconds(100);
constexpr auto kIdleAfter = std::chrono::milliseconds(1500);
constexpr std::uint32_t kFrameFps = 60;
constexpr std::uint32_t kPlaceholderFps = 30;
constexpr std::uint8_t kPreviewQuality = 72;

// Whether at least `interval` has passed from `since` to `now`; a clock
// reading before `since` counts as not.
bool elapsed(MonoTime now, MonoTime since, std::chrono::nanoseconds interval) {
  return now >= since && now - since >= interval;
}

std::uint32_t to_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xffffffffu));
}

}  // namespace

// Both limits are multiples of 32, so rounding after the clamp cannot leave the range, and the
// height comes out whole and even. For example, 1080 x 1920 gives 1920 x 1080, and 1000 x 500
// gives 992 x 558.
OutputSize output_size(std::size_t w, std::size_t h) {
  std::size_t side = std::clamp<std::size_t>(std::max(w, h), 640, 3840);
  side &= ~std::size_t{31};
  return {side, side * 9 / 16};
}

// With auto-rotate on, 270 from the user and 180 from the phone add up to 450, which becomes 90.
std::uint32_t output_rotation(std::uint32_t user_rotation, std::uint32_t phone_rotation,
                              bool auto_rotate) {
  const std::uint32_t sum = user_rotation + (auto_rotate ? phone_rotation : 0u);
  return sum % 360u;
}

// parts_ and now_ must stay declared before vcam_, which is built from them because the parameters
// have been moved from by then.
VideoOutput::VideoOutput(VideoOutputParts parts, MonoNow now, std::chrono::nanoseconds frame_wait)
    : parts_(std::move(parts)), now_(std::move(now)), frame_wait_(frame_wait),
      vcam_(*parts_.video, parts_.size_callback, parts_.open_camera, now_) {
  {
    MutexLock lock(parts_.video->vcam_size_mutex);
    start_size_ = parts_.video->vcam_size;
  }
  placeholder_ = placeholder_frame(start_size_.width, start_size_.height);
  // Ten seconds back, so the first preview and placeholder are due at once.
  const MonoTime start = now_() - std::chrono::seconds(10);
  last_frame_ = start;
  last_preview_ = start;
  last_placeholder_ = start;
}

bool VideoOutput::turn() {
  while (auto msg = parts_.control.try_recv()) {
    if (*msg == OutputControl::Refresh) {
      const auto size = vcam_.sink_size();
      // Forgetting the last attempt lets ensure() act at once, for instance to open a camera that
      // was just switched on.
      vcam_.clear_last_open();
      vcam_.ensure(size ? to_u32(size->width) : start_size_.width,
                   size ? to_u32(size->height) : start_size_.height, kPlaceholderFps);
    } else if (*msg == OutputControl::Reset) {
      // Without this the placeholder would wait until 1.5 s after the last frame.
      had_frame_ = false;
      // The stream ended; the next may be smaller or come much later.
      parts_.slot->drop_kept();
    } else {
      vcam_.close();
      placeholder_ = Frame{};
      parts_.preview = nullptr;
      return false;
    }
  }

  // The deadline uses the real clock even when now_ is one driven by a test.
  auto frame = parts_.slot->take(mono_now() + frame_wait_);
  if (frame) {
    frame_step(*frame);
    // Done with it: the decoder fills its buffer again.
    parts_.slot->give_back(std::move(*frame));
    idle_check();
  } else if (had_frame_) {
    idle_check();
  } else {
    placeholder_step();
  }
  return true;
}

void VideoOutput::frame_step(const Frame& frame) {
  VideoShared& v = *parts_.video;
  UserTransform t;
  {
    // Copied under the lock, so that the mutex is not held while the picture is turned.
    MutexLock lock(v.transform_mutex);
    t = v.transform;
  }
  const std::uint32_t r = output_rotation(t.rotation, v.phone_rotation.load(std::memory_order_relaxed),
                                          v.auto_rotate.load(std::memory_order_relaxed));
  const bool quarter = is_quarter_turn(r);
  const OutputSize out = output_size(quarter ? frame.height : frame.width,
                                     quarter ? frame.width : frame.height);
  // A shared screen must stay whole; a camera picture fills the output.
  const bool screen_share = v.screen_share.load(std::memory_order_relaxed);
  const Frame& fitted =
      stages_.turn_and_fit(frame, r, t.mirror, t.flip, out.width, out.height, screen_share);

  v.frames.fetch_add(1, std::memory_order_relaxed);
  v.out_width.store(static_cast<std::uint32_t>(out.width), std::memory_order_relaxed);
  v.out_height.store(static_cast<std::uint32_t>(out.height), std::memory_order_relaxed);
  last_frame_ = now_();
  had_frame_ = true;

  // Comes before send() because it may open or reopen the camera at this size. If that leaves no
  // sink, send() does nothing and the preview is still made.
  vcam_.ensure(static_cast<std::uint32_t>(out.width), static_cast<std::uint32_t>(out.height),
               kFrameFps);
  vcam_.send(fitted);
  preview(fitted, screen_share);
}

void VideoOutput::preview(const Frame& frame, bool screen_share) {
  if (!parts_.video->preview_enabled.load(std::memory_order_relaxed)) return;
  const MonoTime now = now_();
  // At 60 frames a second, about 16.7 ms apart, every fourth frame gets through: 50 ms is too
  // soon, 66.7 ms is enough.
  if (!elapsed(now, last_preview_, kPreviewEvery)) return;
  // Taken before encoding, so a failed encoding also waits its turn.
  last_preview_ = now;
  auto jpeg = frame_to_jpeg_preview(frame, screen_share ? 1280 : 640, kPreviewQuality);
  // An empty std::function throws when called, so a missing preview sink is checked for here.
  if (!jpeg || !parts_.preview) return;
  parts_.preview(jpeg_data_url(*jpeg));
}

void VideoOutput::idle_check() {
  if (had_frame_) {
    const MonoTime now = now_();
    // Exactly 1500 ms still counts as live, as does a clock reading before the last frame.
    if (now < last_frame_ || now - last_frame_ <= kIdleAfter) return;
  }
  placeholder_step();
}

void VideoOutput::placeholder_step() {
  const MonoTime now = now_();
  if (!elapsed(now, last_placeholder_, kPlaceholderEvery)) return;
  last_placeholder_ = now;
  auto size = vcam_.sink_size();
  // Asks for the size an open sink already has, so the placeholder does not cause a resize; the
  // start-up size serves only when there is none.
  vcam_.ensure(size ? to_u32(size->width) : start_size_.width,
               size ? to_u32(size->height) : start_size_.height, kPlaceholderFps);
  // Read again, because ensure() may have opened or closed the camera.
  size = vcam_.sink_size();
  if (size && (size->width != placeholder_.width || size->height != placeholder_.height)) {
    placeholder_ = placeholder_frame(size->width, size->height);
  }
  vcam_.send(placeholder_);
}

void video_output_loop(VideoOutputParts parts) {
  VideoOutput out(std::move(parts));
  // No pause is needed here, since turn() itself waits for a frame.
  while (out.turn()) {
  }
}

}  // namespace merovane
