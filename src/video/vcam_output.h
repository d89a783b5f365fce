#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "frame/frame.h"
#include "vcam/linux/virtual_camera.h"
#include "video/video_shared.h"
#include "video/video_sinks.h"

namespace merovane {

// The virtual camera as the output thread holds it: opened lazily, failed
// opens retried at most every 3 s, reopened when the picture size changes,
// and its device, size and last error recorded in VideoShared. Owned by the
// output thread alone.
class VcamOutput {
 public:
  // `size_callback` is told the size of every newly opened sink.
  VcamOutput(VideoShared& video, VcamSink size_callback, OpenVirtualCamera open,
             MonoNow now = mono_now);

  // Makes the virtual camera match w x h: closes it while the camera is
  // switched off; keeps an open sink of that size (or of the size rounded down
  // to multiples of 4, which the sink's write fits frames into) or one that
  // need not be reopened; otherwise reopens it, falling back to its old size
  // when the new one fails, and asks for a refused size again at most once
  // every 3 s. Without a sink it opens one, at most once every 3 s. The frame
  // rate counts only when a device is opened.
  void ensure(std::uint32_t w, std::uint32_t h, std::uint32_t fps);

  // Writes the frame through the sink, if one is open. A failed write is
  // logged and recorded, and the sink is dropped, to be reopened by a later
  // ensure().
  void send(const Frame& frame);

  // Adopts a newly opened sink: records its name and size, clears the last
  // error, tells the size callback, then releases the sink held before.
  void install(std::unique_ptr<VirtualCamera> sink);

  // Lets the next ensure() open at once: without a sink despite the 3 s
  // throttle, with one at a size it refused before.
  void clear_last_open() {
    last_open_.reset();
    refused_.reset();
  }

  // The size of the open sink, if any.
  std::optional<VcamDims> sink_size() const;

  // Closes the device.
  void close() { drop_sink(); }

 private:
  Result<std::unique_ptr<VirtualCamera>> open(std::uint32_t w, std::uint32_t h, std::uint32_t fps);
  void open_and_install(std::uint32_t w, std::uint32_t h, std::uint32_t fps);
  void drop_sink();
  void set_device(std::optional<std::string> device);
  void set_error(std::optional<std::string> error);

  VideoShared& video_;
  VcamSink size_callback_;
  OpenVirtualCamera open_;
  MonoNow now_;
  std::unique_ptr<VirtualCamera> sink_;
  std::optional<MonoTime> last_open_;
  // The size the open sink could not be reopened at, and when that was
  // tried. Asking for it again on every frame would close and reopen the
  // device 60 times a second, logging each time, while a reader holds it at
  // the old size; never asking again would keep the old size after the reader
  // let go.
  struct Refusal {
    VcamDims size;
    MonoTime at;
  };
  std::optional<Refusal> refused_;
};

}  // namespace merovane
