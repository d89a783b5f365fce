/*
 * Holds the output thread's virtual camera and mirrors its name, size and last error into
 * VideoShared. ensure() decides whether to keep, close, reopen or open the sink; a camera that
 * opens goes through install(), which publishes it. send() writes to whatever sink ensure() left,
 * so callers run ensure() first. Two separate limits space out retries: last_open_ for opening
 * without a sink, refused_ for a size the device would not take.
 */
#include "video/vcam_output.h"

#include <chrono>
#include <limits>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"

namespace merovane {

namespace {

constexpr auto kOpenRetry = std::chrono::seconds(3);

// Saturates instead of wrapping: 2^32 becomes 4294967295, where a plain cast would give 0.
std::uint32_t to_u32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

// Whether an attempt made at `since` is too recent to be made again; a clock
// reading before it counts as too recent.
bool within_retry(MonoTime since, MonoTime now) { return now < since || now - since < kOpenRetry; }

}  // namespace

VcamOutput::VcamOutput(VideoShared& video, VcamSink size_callback, OpenVirtualCamera open,
                       MonoNow now)
    : video_(video), size_callback_(std::move(size_callback)), open_(std::move(open)),
      now_(std::move(now)) {}

std::optional<VcamDims> VcamOutput::sink_size() const {
  if (!sink_) return std::nullopt;
  return sink_->size();
}

void VcamOutput::set_device(std::optional<std::string> device) {
  MutexLock lock(video_.vcam_device_mutex);
  video_.vcam_device = std::move(device);
}

void VcamOutput::set_error(std::optional<std::string> error) {
  MutexLock lock(video_.vcam_error_mutex);
  video_.vcam_error = std::move(error);
}

Result<std::unique_ptr<VirtualCamera>> VcamOutput::open(std::uint32_t w, std::uint32_t h,
                                                        std::uint32_t fps) {
  if (!open_) return Error("no virtual camera available");
  auto opened = open_(w, h, fps);
  // An opener may succeed with a null pointer; making that an error lets callers take ok() to mean
  // a usable camera.
  if (opened.ok() && !opened.value()) return Error("no virtual camera available");
  return opened;
}

void VcamOutput::ensure(std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
  if (!video_.vcam_enabled.load(std::memory_order_relaxed)) {
    if (sink_) {
      drop_sink();
      set_device(std::nullopt);
    }
    return;
  }
  if (sink_) {
    const VcamDims have = sink_->size();
    if (have == VcamDims{w, h}) return;
    // Clearing the two low bits rounds down to a multiple of 4, so a sink of 640 x 360 also serves
    // a request for 642 x 361.
    if (have == VcamDims{w & ~3u, h & ~3u}) return;
    if (!sink_->reopen_on_resize()) return;
    const MonoTime now = now_();
    // Checked before drop_sink(), which would close a working device and forget the refusal. A
    // request for yet another size is not held back.
    if (refused_ && refused_->size == VcamDims{w, h} && within_retry(refused_->at, now)) return;
    // The device must be closed before it can be opened at another size.
    drop_sink();
    auto opened = open(w, h, fps);
    if (opened.ok()) {
      install(std::move(opened).value());
      return;
    }
    log_info(log_target::video, "vcam resize to {}x{} failed ({}); keeping {}x{}", w, h,
             opened.error().chain(), have.width, have.height);
    auto back = open(to_u32(have.width), to_u32(have.height), fps);
    // Failing that too leaves no sink; the next ensure() opens under the
    // 3 s rule and records its own error.
    if (back.ok()) {
      install(std::move(back).value());
      // Set after install(), whose drop_sink() clears refused_; in the other order the refusal
      // would be lost and each call would try again.
      refused_ = Refusal{VcamDims{w, h}, now};
    }
    return;
  }
  const MonoTime now = now_();
  if (last_open_ && within_retry(*last_open_, now)) return;
  // Stamped before the attempt, so a failed open uses up the 3 s too.
  last_open_ = now;
  open_and_install(w, h, fps);
}

void VcamOutput::open_and_install(std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
  auto opened = open(w, h, fps);
  if (opened.ok()) {
    install(std::move(opened).value());
    return;
  }
  set_error(opened.error().message());
  set_device(std::nullopt);
}

void VcamOutput::send(const Frame& frame) {
  if (!sink_) return;
  auto written = sink_->write_frame(frame);
  if (written.ok()) return;
  log_warn(log_target::video, "vcam send: {}", written.error().chain());
  set_error(written.error().message());
  drop_sink();
  set_device(std::nullopt);
}

void VcamOutput::install(std::unique_ptr<VirtualCamera> sink) {
  if (!sink) return;
  const VcamDims size = sink->size();
  set_device(sink->name());
  set_error(std::nullopt);
  const std::uint32_t w = to_u32(size.width);
  const std::uint32_t h = to_u32(size.height);
  {
    MutexLock lock(video_.vcam_size_mutex);
    video_.vcam_size = VcamSize{w, h};
  }
  // Called with no lock held: it takes the settings lock and may write the
  // settings file.
  if (size_callback_) size_callback_(w, h);
  // Clears refused_ as well, since a refusal belongs to the sink that was open when it was
  // recorded.
  drop_sink();
  sink_ = std::move(sink);
}

void VcamOutput::drop_sink() {
  sink_.reset();
  refused_.reset();
}

}  // namespace merovane
