#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "testkit/fake_clock.h"
#include "vcam/linux/virtual_camera.h"
#include "video/vcam_output.h"

namespace merovane::testing {

// What a test sees of the virtual cameras the output thread opened: every
// open attempt, every written frame and every close, in order.
struct CameraLog {
  struct Open {
    std::uint32_t width, height, fps;
  };
  struct Write {
    int camera;  // index into opens
    Frame frame;
    const std::uint8_t* data;  // the written buffer, to tell a copy from the original
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Open> attempts;
  std::vector<Write> writes;
  std::vector<std::string> events;  // "open WxH@F", "fail WxH", "close N", "write N WxH"
  int opened = 0;
  int closed = 0;

  // Scripted answers: a size in `refuse` fails to open; `fail_writes` makes
  // every write fail; a camera opened while `no_reopen` is set says it needs
  // no reopening on a size change.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> refuse;
  bool refuse_all = false;
  bool fail_writes = false;
  bool no_reopen = false;

  template <typename Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return pred(*this); });
  }
};

class RecordingCamera : public VirtualCamera {
 public:
  RecordingCamera(std::shared_ptr<CameraLog> log, int index, VcamDims size, bool reopen)
      : log_(std::move(log)), index_(index), size_(size), reopen_(reopen) {}
  ~RecordingCamera() override {
    std::lock_guard lock(log_->mutex);
    ++log_->closed;
    log_->events.push_back("close " + std::to_string(index_));
    log_->changed.notify_all();
  }
  VcamDims size() const override { return size_; }
  Result<void> write_frame(const Frame& frame) override {
    std::lock_guard lock(log_->mutex);
    if (log_->fail_writes) return Error("No such device");
    log_->writes.push_back({index_, frame, frame.data.data()});
    log_->events.push_back("write " + std::to_string(index_) + " " + std::to_string(frame.width) +
                           "x" + std::to_string(frame.height));
    log_->changed.notify_all();
    return ok_result();
  }
  bool reopen_on_resize() const override { return reopen_; }
  std::string name() const override { return "/dev/video" + std::to_string(10 + index_); }

 private:
  std::shared_ptr<CameraLog> log_;
  int index_;
  VcamDims size_;
  bool reopen_;
};

// An opener that records into `log` and follows its script.
inline OpenVirtualCamera recording_opener(std::shared_ptr<CameraLog> log) {
  return [log](std::uint32_t w, std::uint32_t h, std::uint32_t fps)
             -> Result<std::unique_ptr<VirtualCamera>> {
    std::lock_guard lock(log->mutex);
    log->attempts.push_back({w, h, fps});
    bool refused = log->refuse_all;
    for (auto [rw, rh] : log->refuse) refused = refused || (rw == w && rh == h);
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    log->changed.notify_all();
    if (refused) {
      log->events.push_back("fail " + size);
      return Error("No v4l2loopback device found.");
    }
    log->events.push_back("open " + size + "@" + std::to_string(fps));
    const int index = log->opened++;
    return std::unique_ptr<VirtualCamera>(
        std::make_unique<RecordingCamera>(log, index, VcamDims{w, h}, !log->no_reopen));
  };
}

using testkit::FakeClock;

}  // namespace merovane::testing
