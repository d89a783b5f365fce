// The virtual camera against a real v4l2loopback device, inside the virtual
// machine of scripts/vcam-vm-test.sh: the module is loaded with the set-up's
// options as /dev/video10, VCAM_RELOAD reloads it for a fresh device, and
// pkexec is a stand-in that runs its command as root. Frames written by our
// output are read back by independent readers and compared byte for byte.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "frame/fit.h"
#include "frame/frame_testing.h"
#include "guest_device.h"
#include "vcam/linux/v4l2_output.h"
#include "vcam/linux/vcam_setup.h"
#include "vcam/linux/vcam_status.h"
#include "video/recording_camera.h"
#include "video/vcam_output.h"
#include "video/video_shared.h"

namespace merovane {
namespace {

using namespace std::chrono_literals;
using namespace vm_testing;

std::unique_ptr<VirtualCamera> open_or_fail(std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
  auto r = open_v4l2_output(w, h, fps);
  EXPECT_TRUE(r.ok()) << r.error().message() << " / " << r.error().chain();
  return r.ok() ? std::move(r).value() : nullptr;
}

// One frame written and read back by a new read() consumer.
void expect_round_trip(VirtualCamera& cam, std::uint32_t seed) {
  const VcamDims d = cam.size();
  const Frame f = testing::random_frame(d.width, d.height, seed);
  ASSERT_TRUE(cam.write_frame(f).ok());
  ReadReader reader;
  ASSERT_TRUE(reader.ok());
  expect_delivered(reader, bytes_of(f), "frame " + std::to_string(seed));
}

TEST(V4l2Device, ProductDeviceServesBothKindsOfReaderByteForByte) {
  reload();
  EXPECT_EQ(vcam_status(), (VcamStatus{true, "Merovane Virtual Camera (/dev/video10)", "none"}));
  auto cam = open_or_fail(1280, 720, 30);
  ASSERT_TRUE(cam);
  EXPECT_EQ(cam->name(), kDevice);
  EXPECT_EQ(cam->size(), (VcamDims{1280, 720}));
  ASSERT_TRUE(cam->write_frame(testing::random_frame(1280, 720, 100)).ok());

  ReadReader by_read;
  MmapReader by_mmap;
  ASSERT_TRUE(by_read.ok());
  ASSERT_TRUE(by_mmap.ok());
  v4l2_format f;
  std::memset(&f, 0, sizeof f);
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(::ioctl(by_read.fd(), VIDIOC_G_FMT, &f), 0);
  EXPECT_EQ(f.fmt.pix.width, 1280u);
  EXPECT_EQ(f.fmt.pix.height, 720u);
  EXPECT_EQ(f.fmt.pix.pixelformat, static_cast<std::uint32_t>(V4L2_PIX_FMT_YUV420));
  v4l2_streamparm p;
  std::memset(&p, 0, sizeof p);
  p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(::ioctl(by_read.fd(), VIDIOC_G_PARM, &p), 0);
  EXPECT_EQ(p.parm.capture.timeperframe.numerator, 1u);
  EXPECT_EQ(p.parm.capture.timeperframe.denominator, 30u);

  for (std::uint32_t k = 0; k < 8; ++k) {
    const Frame frame = testing::random_frame(1280, 720, k);
    ASSERT_TRUE(cam->write_frame(frame).ok());
    expect_delivered(by_read, bytes_of(frame), "read() frame " + std::to_string(k));
    expect_delivered(by_mmap, bytes_of(frame), "mmap frame " + std::to_string(k));
  }
}

TEST(V4l2Device, FrameOfAnotherSizeIsFittedToTheDevice) {
  reload();
  auto cam = open_or_fail(672, 376, 60);
  ASSERT_TRUE(cam);
  const Frame f = testing::random_frame(672, 378, 5);
  ASSERT_TRUE(cam->write_frame(f).ok());
  ReadReader reader;
  expect_delivered(reader, bytes_of(frame_fit_bars(f, 672, 376)), "fitted frame");
}

TEST(V4l2Device, OddSizeIsOpenedEven) {
  // The driver takes 641 x 481, but no frame has that size.
  reload();
  auto cam = open_or_fail(641, 481, 30);
  ASSERT_TRUE(cam);
  EXPECT_EQ(cam->size(), (VcamDims{640, 480}));
  expect_round_trip(*cam, 7);
}

// A resize, the camera switched off and on, a failed write and the next start
// of the program all close the device and open it again, while other programs
// look at the cameras in between.
TEST(V4l2Device, ReopensAfterCloseWhileOthersQueryTheDevice) {
  reload();
  const VcamDims sizes[] = {{1280, 720}, {1280, 720}, {672, 376}, {1920, 1080}, {640, 360}};
  std::uint32_t seed = 1;
  for (const VcamDims& s : sizes) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    auto cam = open_or_fail(static_cast<std::uint32_t>(s.width), static_cast<std::uint32_t>(s.height), 30);
    ASSERT_TRUE(cam);
    EXPECT_EQ(cam->size(), s);
    expect_round_trip(*cam, seed++);
    expect_round_trip(*cam, seed++);
    cam.reset();
    EXPECT_NE(device_caps(kDevice) & V4L2_CAP_VIDEO_OUTPUT, 0u) << "closed device offers no output";
  }
}

TEST(V4l2Device, SizeKeptWhileAReaderHoldsTheDevice) {
  reload();
  auto cam = open_or_fail(1280, 720, 30);
  ASSERT_TRUE(cam);
  ASSERT_TRUE(cam->write_frame(testing::random_frame(1280, 720, 1)).ok());
  ReadReader reader;
  ASSERT_TRUE(reader.ok());
  (void)reader.next();
  cam.reset();
  // The output thread then falls back to the old size.
  auto resized = open_v4l2_output(672, 376, 30);
  ASSERT_FALSE(resized.ok());
  EXPECT_EQ(resized.error().message(), "device kept 1280x720");
  cam = open_or_fail(1280, 720, 30);
  ASSERT_TRUE(cam);
  const Frame f = testing::random_frame(1280, 720, 2);
  ASSERT_TRUE(cam->write_frame(f).ok());
  expect_delivered(reader, bytes_of(f), "frame after the writer came back");
}

// The output thread's holder on the real device: a resize refused while a
// consumer holds the device falls back to the old size and fits the frames;
// the camera switched off and on again opens once more.
TEST(V4l2Device, OutputHolderResizesAndComesBack) {
  reload();
  VideoShared video;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> told;
  VcamOutput out(video, [&](std::uint32_t w, std::uint32_t h) { told.emplace_back(w, h); }, open_v4l2_output);
  out.ensure(1280, 720, 30);
  ASSERT_EQ(out.sink_size(), (VcamDims{1280, 720}));
  {
    MutexLock lock(video.vcam_device_mutex);
    EXPECT_EQ(video.vcam_device, std::optional<std::string>(kDevice));
  }
  out.send(testing::random_frame(1280, 720, 1));
  ReadReader reader;
  ASSERT_TRUE(reader.ok());
  (void)reader.next();

  out.ensure(1920, 1080, 60);
  ASSERT_EQ(out.sink_size(), (VcamDims{1280, 720}));
  const Frame big = testing::random_frame(1920, 1080, 2);
  out.send(big);
  expect_delivered(reader, bytes_of(frame_fit_bars(big, 1280, 720)), "1920x1080 frame fitted");
  {
    MutexLock lock(video.vcam_error_mutex);
    EXPECT_EQ(video.vcam_error, std::nullopt);
  }

  video.vcam_enabled = false;
  out.ensure(1280, 720, 30);
  EXPECT_EQ(out.sink_size(), std::nullopt);
  {
    MutexLock lock(video.vcam_device_mutex);
    EXPECT_EQ(video.vcam_device, std::nullopt);
  }
  EXPECT_NE(device_caps(kDevice), 0u);
  video.vcam_enabled = true;
  out.clear_last_open();
  out.ensure(1280, 720, 30);
  ASSERT_EQ(out.sink_size(), (VcamDims{1280, 720}));
  const Frame again = testing::random_frame(1280, 720, 3);
  out.send(again);
  expect_delivered(reader, bytes_of(again), "frame after the camera came back on");
  {
    MutexLock lock(video.vcam_error_mutex);
    EXPECT_EQ(video.vcam_error, std::nullopt);
  }
  EXPECT_EQ(told, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1280, 720}, {1280, 720}, {1280, 720}}));
}

// A call program streaming from the device keeps the phone's new size from
// being taken; once it lets go, the size is asked for again within 3 s and
// taken, and the next consumer reads frames of it.
TEST(V4l2Device, RefusedSizeIsTakenOnceTheStreamingReaderLetsGo) {
  reload();
  VideoShared video;
  testing::FakeClock clock;
  VcamOutput out(video, {}, open_v4l2_output, clock.fn());
  out.ensure(1280, 720, 30);
  out.send(testing::random_frame(1280, 720, 1));
  {
    MmapReader reader;
    ASSERT_TRUE(reader.ok());
    (void)reader.next();
    out.ensure(1920, 1080, 60);
    ASSERT_EQ(out.sink_size(), (VcamDims{1280, 720}));
    clock.advance(3s);
    out.ensure(1920, 1080, 60);
    ASSERT_EQ(out.sink_size(), (VcamDims{1280, 720})) << "taken while the reader streams";
    const Frame big = testing::random_frame(1920, 1080, 2);
    out.send(big);
    expect_delivered(reader, bytes_of(frame_fit_bars(big, 1280, 720)), "fitted frame");
  }
  clock.advance(2999ms);
  out.ensure(1920, 1080, 60);
  EXPECT_EQ(out.sink_size(), (VcamDims{1280, 720}));
  clock.advance(1ms);
  out.ensure(1920, 1080, 60);
  ASSERT_EQ(out.sink_size(), (VcamDims{1920, 1080}));
  {
    MutexLock lock(video.vcam_size_mutex);
    EXPECT_EQ(video.vcam_size.width, 1920u);
  }
  const Frame f = testing::random_frame(1920, 1080, 3);
  out.send(f);
  MmapReader next;
  ASSERT_TRUE(next.ok());
  out.send(f);
  expect_delivered(next, bytes_of(f), "frame of the new size");
}

TEST(VcamSetup, AddsNothingWhenLoadedAndTheStatusDecides) {
  // v4l2loopback-ctl 0.12 has no "add": the script changes nothing, exits 0,
  // and the device loaded at boot makes the set-up a success.
  reload();
  auto r = setup_virtual_camera();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "Merovane Virtual Camera (/dev/video10)");
}

TEST(VcamSetup, LoadsTheModuleAndKeepsItsOptions) {
  reload();
  ASSERT_EQ(std::system("rmmod v4l2loopback"), 0);
  EXPECT_EQ(vcam_status(), (VcamStatus{false, "v4l2loopback is installed but not loaded", "linux_setup"}));
  auto r = setup_virtual_camera();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "Merovane Virtual Camera (/dev/video10)");
  EXPECT_EQ(*read_file("/etc/modules-load.d/merovane.conf"), "v4l2loopback\n");
  EXPECT_EQ(*read_file("/etc/modprobe.d/merovane.conf"),
            "options v4l2loopback " + vcam_module_options(kVcamLabel) + "\n");
  EXPECT_EQ(*read_file("/sys/module/v4l2loopback/parameters/max_buffers"), "2\n");
  // One value per possible device; ours is the first.
  EXPECT_TRUE(read_file("/sys/module/v4l2loopback/parameters/exclusive_caps")->starts_with("Y"));
  auto cam = open_or_fail(1280, 720, 30);
  ASSERT_TRUE(cam);
  expect_round_trip(*cam, 9);
  cam.reset();
  // The options file alone gives the same device on the next load.
  ASSERT_EQ(std::system("rmmod v4l2loopback && modprobe v4l2loopback"), 0);
  EXPECT_EQ(vcam_status(), (VcamStatus{true, "Merovane Virtual Camera (/dev/video10)", "none"}));
}

}  // namespace
}  // namespace merovane
