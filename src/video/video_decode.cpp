/*
 * Turns queued messages into decoded pictures on one thread and hands them to a second thread,
 * which it starts and joins. Pictures travel through the shared FrameSlot, while refresh, reset
 * and quit use a separate control channel. A decoder lasts from a configuration or keyframe until
 * a reset, an error or the next configuration; config_ outlives it to prime a later one.
 * Statistics and the keyframe request go out through relaxed atomics in VideoShared.
 */
#include "video/video_decode.h"

#include <chrono>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/thread.h"
#include "frame/frame.h"
#include "video/video_output.h"

namespace merovane {

VideoDecoding::VideoDecoding(std::shared_ptr<VideoShared> video, std::shared_ptr<FrameSlot> slot,
                             OutputControlSender control)
    : video_(std::move(video)), slot_(std::move(slot)), control_(std::move(control)) {}

void VideoDecoding::send_control(OutputControl c) {
  // Unbounded: never waits; after "video-out" has ended the message is lost,
  // which is what should happen to it.
  (void)control_.try_send(c);
}

bool VideoDecoding::handle(VideoMsg msg) {
  switch (msg.kind) {
    case VideoMsg::Kind::Config:
      on_config(std::move(msg.data));
      return true;
    case VideoMsg::Kind::Sample:
      on_sample(msg.data, msg.keyframe);
      return true;
    case VideoMsg::Kind::Reset:
      decoder_.reset();
      send_control(OutputControl::Reset);
      return true;
    case VideoMsg::Kind::RefreshOutput:
      send_control(OutputControl::Refresh);
      return true;
    case VideoMsg::Kind::Stop:
      return false;
  }
  // Reached only with a value outside the enumerators, which is ignored rather than ending the
  // thread.
  return true;
}

void VideoDecoding::on_config(std::vector<std::uint8_t> config) {
  auto made = H264Decoder::create();
  // The old decoder goes even when no new one could be made, so samples of the new configuration
  // never reach it.
  decoder_.reset();
  if (made.ok()) {
    decoder_.emplace(std::move(made).value());
    // Parameter sets alone give no picture; what the call says is of no use.
    (void)decoder_->decode(config);
  }
  // Stored even without a decoder: the next keyframe then makes one and feeds it these bytes
  // first. Moved last, because decode() above still reads them.
  config_ = std::move(config);
}

void VideoDecoding::on_sample(const std::vector<std::uint8_t>& unit, bool keyframe) {
  video_->bytes.fetch_add(unit.size(), std::memory_order_relaxed);
  if (!decoder_) {
    // A fresh decoder can only start at a keyframe, as other pictures refer to earlier ones it has
    // not seen.
    if (!keyframe) {
      video_->need_keyframe.store(true, std::memory_order_relaxed);
      video_->dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    auto made = H264Decoder::create();
    if (!made.ok()) return;
    decoder_.emplace(std::move(made).value());
    // The new decoder knows no parameter sets yet, and the keyframe's unit may not carry them.
    if (config_) (void)decoder_->decode(*config_);
  }
  decode_step(unit);
}

// Needs decoder_ to be set, and leaves it empty after an error; on_sample() then drops units until
// a keyframe or configuration brings a new one.
void VideoDecoding::decode_step(const std::vector<std::uint8_t>& unit) {
  const MonoTime t0 = mono_now();
  std::optional<Frame> frame;
  auto decoded = decoder_->decode(unit);
  if (!decoded.ok()) {
    log_debug(log_target::video, "decode error: {}", decoded.error().chain());
    video_->need_keyframe.store(true, std::memory_order_relaxed);
    decoder_.reset();
  } else if (const auto& p = decoded.value()) {
    // The planes stay valid only until the decoder's next call, so the picture is written into a
    // frame from the slot before it goes to the other thread.
    frame = slot_->frame_for_overwrite(p->width, p->height);
    frame_from_planes_into(*frame, p->width, p->height, p->y, p->u, p->v, p->y_stride,
                           p->uv_stride, p->uv_stride);
  }
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(mono_now() - t0);
  // A negative count cast to unsigned would become a huge number, so it is stored as 0.
  video_->decode_us.store(took.count() > 0 ? static_cast<std::uint64_t>(took.count()) : 0,
                          std::memory_order_relaxed);
  if (frame && slot_->put(std::move(*frame))) {
    video_->dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void VideoDecoding::finish() {
  // Quit is queued before the wake-up: the output thread reads control messages at the start of a
  // turn, so once woken it finds Quit there. The other way round it could wake, see no message and
  // wait again.
  send_control(OutputControl::Quit);
  slot_->interrupt();
  config_.reset();
  decoder_.reset();
}

void video_decode_loop(std::shared_ptr<VideoShared> video, VideoReceiver queue, PreviewSink preview,
                       VcamSink size_callback, OpenVirtualCamera open_camera) {
  auto slot = std::make_shared<FrameSlot>();
  auto [control_tx, control_rx] = make_channel<OutputControl>(0);

  // The video state and the slot are copied, as this thread goes on using both; the rest is moved.
  auto out = spawn_thread("video-out", [parts = VideoOutputParts{video, slot, std::move(control_rx), std::move(preview),
                                                                  std::move(size_callback), std::move(open_camera)}]() mutable {
    video_output_loop(std::move(parts));
  });
  if (!out.ok()) {
    log_error(log_target::video, "spawn video output thread");
    return;
  }

  VideoDecoding decoding(std::move(video), slot, std::move(control_tx));
  while (auto msg = queue.recv()) {
    if (!decoding.handle(std::move(*msg))) break;
  }
  // Has to come before join(), which would otherwise wait for a thread that was never told to
  // quit.
  decoding.finish();
  out->join();
}

Result<void> spawn_video_thread(std::shared_ptr<VideoShared> video, VideoReceiver queue,
                                PreviewSink preview, VcamSink size_callback,
                                OpenVirtualCamera open_camera) {
  struct Args {
    std::shared_ptr<VideoShared> video;
    VideoReceiver queue;
    PreviewSink preview;
    VcamSink size_callback;
    OpenVirtualCamera open_camera;
  };
  // Capturing one shared pointer keeps the lambda copyable whatever the members are, and its body
  // can still move them out, which it does once.
  auto args = std::make_shared<Args>(Args{std::move(video), std::move(queue), std::move(preview),
                                          std::move(size_callback), std::move(open_camera)});
  auto started = spawn_detached("video", [args] {
    video_decode_loop(std::move(args->video), std::move(args->queue), std::move(args->preview),
                      std::move(args->size_callback), std::move(args->open_camera));
  });
  if (!started.ok()) return Error("spawn video thread", std::move(started).take_error());
  return ok_result();
}

}  // namespace merovane
