#pragma once

// What the tests inside the virtual machine of scripts/vcam-vm-test.sh share:
// the device the guest loads, a fresh copy of it, and our own two kinds of
// consumer, which read frames back for byte-for-byte comparison.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "frame/frame.h"

namespace merovane::vm_testing {

inline constexpr const char* kDevice = "/dev/video10";

// A fresh device: every handle closed, the module reloaded.
inline void reload() {
  const char* cmd = std::getenv("VCAM_RELOAD");
  ASSERT_NE(cmd, nullptr) << "VCAM_RELOAD is not set: not inside the test machine";
  ASSERT_EQ(std::system(cmd), 0);
}

inline std::string bytes_of(const Frame& f) { return {f.data.begin(), f.data.end()}; }

inline std::uint32_t device_caps(const char* path) {
  UniqueFd fd(::open(path, O_RDWR | O_CLOEXEC));
  v4l2_capability cap;
  std::memset(&cap, 0, sizeof cap);
  if (!fd || ::ioctl(fd.get(), VIDIOC_QUERYCAP, &cap) != 0) return 0;
  return cap.device_caps;
}

inline void on_alarm(int) {}

// A consumer using read(): one frame, or nothing after 3 s.
class ReadReader {
 public:
  ReadReader() : fd_(::open(kDevice, O_RDONLY | O_CLOEXEC)) {}
  bool ok() const { return fd_.valid(); }
  std::string next() {
    struct sigaction sa {};
    sa.sa_handler = on_alarm;  // no SA_RESTART: a blocked read ends with EINTR
    ::sigaction(SIGALRM, &sa, nullptr);
    std::string buf(8 << 20, '\0');
    ::alarm(3);
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    ::alarm(0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// A consumer using mmap streaming capture, as browsers and call programs do.
class MmapReader {
 public:
  MmapReader() : fd_(::open(kDevice, O_RDWR | O_CLOEXEC)) {
    v4l2_requestbuffers rq;
    std::memset(&rq, 0, sizeof rq);
    rq.count = 2;
    rq.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rq.memory = V4L2_MEMORY_MMAP;
    if (!fd_ || ::ioctl(fd_.get(), VIDIOC_REQBUFS, &rq) != 0 || rq.count == 0) return;
    for (std::uint32_t i = 0; i < rq.count && i < 4; ++i) {
      v4l2_buffer b = buffer(i);
      if (::ioctl(fd_.get(), VIDIOC_QUERYBUF, &b) != 0) return;
      void* p = ::mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd_.get(), b.m.offset);
      if (p == MAP_FAILED) return;
      maps_.push_back({p, b.length});
      if (::ioctl(fd_.get(), VIDIOC_QBUF, &b) != 0) return;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    streaming_ = ::ioctl(fd_.get(), VIDIOC_STREAMON, &type) == 0;
  }
  ~MmapReader() {
    for (const auto& [p, n] : maps_) ::munmap(p, n);
  }
  MmapReader(const MmapReader&) = delete;
  MmapReader& operator=(const MmapReader&) = delete;

  bool ok() const { return streaming_; }
  std::string next() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) return {};
    v4l2_buffer b = buffer(0);
    if (::ioctl(fd_.get(), VIDIOC_DQBUF, &b) != 0) return {};
    std::string out(static_cast<const char*>(maps_[b.index].first), b.bytesused);
    (void)::ioctl(fd_.get(), VIDIOC_QBUF, &b);
    return out;
  }

 private:
  static v4l2_buffer buffer(std::uint32_t index) {
    v4l2_buffer b;
    std::memset(&b, 0, sizeof b);
    b.index = index;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    return b;
  }
  UniqueFd fd_;
  std::vector<std::pair<void*, std::size_t>> maps_;
  bool streaming_ = false;
};

// Reads frames until `want` arrives. A reader opened just after a write may
// first get the frame before it (a race in the driver), so a few frames are
// allowed on the way; `want` itself must arrive whole.
template <typename Reader>
void expect_delivered(Reader& reader, const std::string& want, const std::string& what) {
  for (int i = 0; i < 3; ++i) {
    const std::string got = reader.next();
    if (got == want) return;
    if (got.empty()) break;
  }
  ADD_FAILURE() << what << " never arrived byte for byte";
}

}  // namespace merovane::vm_testing
