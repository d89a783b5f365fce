#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "frame/frame.h"

namespace merovane {

// The picture size a virtual camera was opened with.
struct VcamDims {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  friend bool operator==(const VcamDims&, const VcamDims&) = default;
};

// An open virtual-camera sink. Only the output thread opens, writes and
// releases one; releasing the object closes the device.
class VirtualCamera {
 public:
  virtual ~VirtualCamera() = default;

  // The picture size the device was opened with.
  virtual VcamDims size() const = 0;
  // Writes one frame; a frame of another size is fitted to the device's
  // size first. An error means the device is no longer usable.
  virtual Result<void> write_frame(const Frame& frame) = 0;
  // Whether another picture size needs the device closed and opened again.
  virtual bool reopen_on_resize() const = 0;
  // What the statistics show as the device (its path for v4l2loopback).
  virtual std::string name() const = 0;
};

// Opens the first v4l2loopback output device that takes I420 at
// width x height (devices named for the product first) and sets its frame
// interval to 1/max(fps, 1). An odd width or height is first rounded down to
// even, the only sizes a Frame has. Fails with the text for the user when no
// device does (the last device's failure, or that none exists). Only the
// output thread calls it; see v4l2_output.h for the device it opens.
Result<std::unique_ptr<VirtualCamera>> open_v4l2_output(std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t fps);

// How the output thread opens a virtual camera: open_v4l2_output in the
// program, a recording camera in tests.
using OpenVirtualCamera = std::function<Result<std::unique_ptr<VirtualCamera>>(
    std::uint32_t width, std::uint32_t height, std::uint32_t fps)>;

}  // namespace merovane
