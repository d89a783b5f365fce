#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "frame/frame.h"
#include "frame/output_stages.h"
#include "vcam/linux/virtual_camera.h"
#include "video/frame_slot.h"
#include "video/output_control.h"
#include "video/vcam_output.h"
#include "video/video_shared.h"
#include "video/video_sinks.h"

namespace merovane {

struct OutputSize {
  std::size_t width = 0;
  std::size_t height = 0;
  friend bool operator==(const OutputSize&, const OutputSize&) = default;
};

// The 16:9 output size for a turned frame of w x h: the longer side, held
// between 640 and 3840 and rounded down to a multiple of 32, is the width.
OutputSize output_size(std::size_t w, std::size_t h);

// The turn applied to each frame: the user's rotation plus, with auto-rotate
// on, the phone's own, mod 360 (the sum wraps at 2^32 first).
std::uint32_t output_rotation(std::uint32_t user_rotation, std::uint32_t phone_rotation,
                              bool auto_rotate);

// What the output thread is given by "video".
struct VideoOutputParts {
  std::shared_ptr<VideoShared> video;
  std::shared_ptr<FrameSlot> slot;
  OutputControlReceiver control;
  PreviewSink preview;
  VcamSink size_callback;
  OpenVirtualCamera open_camera;
};

// The output thread's state and its turns. Each turn handles the waiting
// control messages, takes the newest frame (waiting at most `frame_wait` for
// one) and writes it turned and fitted, with a preview at most every 66 ms;
// while no video arrives it writes the placeholder at most every 100 ms.
class VideoOutput {
 public:
  // `now` and `frame_wait` are the clock and the longest wait for a frame;
  // tests shorten the wait and drive the clock.
  explicit VideoOutput(VideoOutputParts parts, MonoNow now = mono_now,
                       std::chrono::nanoseconds frame_wait = std::chrono::milliseconds(100));

  // One turn. False once Quit arrived: the sink, the placeholder and the
  // preview sink are released by then.
  bool turn();

 private:
  void frame_step(const Frame& frame);
  void idle_check();
  void placeholder_step();
  void preview(const Frame& frame, bool screen_share);

  VideoOutputParts parts_;
  MonoNow now_;
  std::chrono::nanoseconds frame_wait_;
  VcamSize start_size_;
  Frame placeholder_;
  OutputStages stages_;
  VcamOutput vcam_;
  bool had_frame_ = false;
  MonoTime last_frame_;
  MonoTime last_preview_;
  MonoTime last_placeholder_;
};

// The body of "video-out": turns until Quit.
void video_output_loop(VideoOutputParts parts);

}  // namespace merovane
