#include "vcam/linux/v4l2_output.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/log.h"
#include "frame/fit.h"

namespace merovane {

namespace {

int xioctl(int fd, unsigned long request, void* arg) {
  int r = 0;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? errno : 0;
}

// The records the ioctl numbers VIDIOC_S_FMT and VIDIOC_S_PARM are made for.
static_assert(sizeof(v4l2_format) == 208 && sizeof(v4l2_streamparm) == 204);

// The format every device is asked for: planar I420 with rows back to back.
v4l2_format output_format(std::uint32_t width, std::uint32_t height) {
  v4l2_format f;
  std::memset(&f, 0, sizeof f);
  f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  f.fmt.pix.width = width;
  f.fmt.pix.height = height;
  f.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
  f.fmt.pix.field = V4L2_FIELD_NONE;
  f.fmt.pix.bytesperline = width;
  f.fmt.pix.sizeimage = static_cast<std::uint32_t>(std::uint64_t{width} * height * 3 / 2);
  f.fmt.pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
  return f;
}

v4l2_streamparm output_rate(std::uint32_t fps) {
  v4l2_streamparm p;
  std::memset(&p, 0, sizeof p);
  p.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  p.parm.output.timeperframe.numerator = 1;
  p.parm.output.timeperframe.denominator = std::max<std::uint32_t>(fps, 1);
  return p;
}

Result<std::unique_ptr<VirtualCamera>> open_one(const VideoDevice& dev, std::uint32_t w,
                                                std::uint32_t h, std::uint32_t fps) {
  UniqueFd fd(::open(dev.path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return Error(dev.path + ": " + errno_text(err));
  }
  v4l2_format f = output_format(w, h);
  if (const int err = xioctl(fd.get(), VIDIOC_S_FMT, &f); err != 0) {
    return Error("VIDIOC_S_FMT failed", errno_error(err));
  }
  // While another process holds the device the driver keeps its old size and
  // still answers success.
  if (f.fmt.pix.width != w || f.fmt.pix.height != h) {
    return Error(fmt::format("device kept {}x{}", f.fmt.pix.width, f.fmt.pix.height));
  }
  v4l2_streamparm p = output_rate(fps);
  (void)xioctl(fd.get(), VIDIOC_S_PARM, &p);
  // v4l2loopback 0.12 forgets a write() writer that never streamed: once it
  // closes, the device announces no output capability and refuses every later
  // VIDIOC_S_FMT until the module is reloaded. A writer that started the
  // output stream leaves it usable, so the next open (a resize, the camera
  // switched back on, the next start of the program) works. Other drivers may
  // refuse this without buffers; write() works for them either way.
  int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  if (const int err = xioctl(fd.get(), VIDIOC_STREAMON, &type); err != 0) {
    log_debug(log_target::vcam, "{}: VIDIOC_STREAMON: {}", dev.path, errno_text(err));
  }
  log_info(log_target::vcam, "v4l2loopback: {} {}x{}@{}", dev.path, w, h, fps);
  return std::unique_ptr<VirtualCamera>(std::make_unique<V4l2Output>(dev.path, w, h, std::move(fd)));
}

}  // namespace

V4l2Output::V4l2Output(std::string path, std::uint64_t width, std::uint64_t height, UniqueFd device)
    : path_(std::move(path)), width_(width), height_(height), device_(std::move(device)) {}

Result<void> write_whole(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errno_text(errno));
    }
    if (n == 0) return Error("failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> V4l2Output::write_frame(const Frame& frame) {
  if (frame.width == width_ && frame.height == height_ && frame_valid(frame)) {
    return write_whole(device_.get(), frame.data);
  }
  const Frame fitted = frame_fit_bars(frame, width_, height_);
  return write_whole(device_.get(), fitted.data);
}

Result<std::unique_ptr<VirtualCamera>> open_v4l2_output_on(const VcamSystem& sys, std::uint32_t width,
                                                           std::uint32_t height, std::uint32_t fps) {
  // Frames are always of even size; a device opened at an odd size would get
  // pictures a row and a column short of what it reads out.
  const std::uint32_t w = width & ~std::uint32_t{1};
  const std::uint32_t h = height & ~std::uint32_t{1};
  const auto devices = list_video_devices(sys);
  if (devices.empty()) {
    return Error("No v4l2loopback device found. Open Setup and press \"Set up virtual camera\".");
  }
  Result<std::unique_ptr<VirtualCamera>> last = Error("");
  for (const auto& dev : devices) {
    last = open_one(dev, w, h, fps);
    if (last.ok()) break;
  }
  return last;
}

Result<std::unique_ptr<VirtualCamera>> open_v4l2_output(std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t fps) {
  return open_v4l2_output_on(VcamSystem{}, width, height, fps);
}

}  // namespace merovane
