#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "vcam/linux/virtual_camera.h"
#include "video/frame_slot.h"
#include "video/h264_decoder.h"
#include "video/output_control.h"
#include "video/video_shared.h"
#include "video/video_sinks.h"

namespace merovane {

// The decoding thread's state: the decoder (none until a configuration or a
// keyframe makes one) and the last configuration seen, which survives Reset so
// that a later stream's first keyframe is preceded by it.
class VideoDecoding {
 public:
  VideoDecoding(std::shared_ptr<VideoShared> video, std::shared_ptr<FrameSlot> slot,
                OutputControlSender control);

  // Handles one message of video_queue; false for Stop.
  bool handle(VideoMsg msg);

  bool has_decoder() const { return decoder_.has_value(); }

  // Tells "video-out" to quit and wakes it, then drops the decoder and the
  // stored configuration.
  void finish();

 private:
  void on_config(std::vector<std::uint8_t> config);
  void on_sample(const std::vector<std::uint8_t>& unit, bool keyframe);
  void decode_step(const std::vector<std::uint8_t>& unit);
  void send_control(OutputControl c);

  std::shared_ptr<VideoShared> video_;
  std::shared_ptr<FrameSlot> slot_;
  OutputControlSender control_;
  std::optional<H264Decoder> decoder_;
  std::optional<std::vector<std::uint8_t>> config_;
};

// The body of thread "video": starts "video-out" with the preview sink, the
// size callback and the camera opener, decodes until Stop or until every
// sender of video_queue is gone, then stops and joins "video-out". When
// "video-out" cannot be started it logs "spawn video output thread" and
// returns at once, which closes video_queue.
void video_decode_loop(std::shared_ptr<VideoShared> video, VideoReceiver queue, PreviewSink preview,
                       VcamSink size_callback, OpenVirtualCamera open_camera);

// Starts the detached thread "video" running video_decode_loop. Fails with
// "spawn video thread" when the thread cannot be started.
Result<void> spawn_video_thread(std::shared_ptr<VideoShared> video, VideoReceiver queue,
                                PreviewSink preview, VcamSink size_callback,
                                OpenVirtualCamera open_camera);

}  // namespace merovane
