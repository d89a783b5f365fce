#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/fd.h"
#include "base/result.h"
#include "vcam/linux/video_devices.h"
#include "vcam/linux/virtual_camera.h"

namespace merovane {

// The virtual camera on a v4l2loopback output device opened for I420 at a
// fixed size. Used by one thread; dropping it closes the device.
class V4l2Output final : public VirtualCamera {
 public:
  V4l2Output(std::string path, std::uint64_t width, std::uint64_t height, UniqueFd device);

  VcamDims size() const override { return {width_, height_}; }
  // One write() of the whole picture; a frame of another size is first fitted
  // with black bars. Fails with the system's text (or "failed to write whole
  // buffer" when the device takes nothing).
  Result<void> write_frame(const Frame& frame) override;
  bool reopen_on_resize() const override { return true; }
  std::string name() const override { return path_; }

 private:
  std::string path_;
  std::uint64_t width_;
  std::uint64_t height_;
  UniqueFd device_;
};

// Writes all of `bytes` to `fd`, repeating interrupted and partial writes.
Result<void> write_whole(int fd, std::span<const std::uint8_t> bytes);

// open_v4l2_output on the devices that `sys` lists.
Result<std::unique_ptr<VirtualCamera>> open_v4l2_output_on(const VcamSystem& sys, std::uint32_t width,
                                                           std::uint32_t height, std::uint32_t fps);

}  // namespace merovane
