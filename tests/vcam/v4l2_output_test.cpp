// Opening and writing without a v4l2loopback device: the failures of each
// device, the order of attempts, and the bytes a frame becomes. The real
// device is tested in a virtual machine (vcam_vm_tests).
#include "vcam/linux/v4l2_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "fake_sysfs.h"
#include "frame/fit.h"
#include "frame/frame_testing.h"
#include "testkit/temp_dir.h"

namespace merovane {
namespace {

using testing::FakeSysfs;

// The fake tree has no video4linux folder here, so no device is listed and no open is attempted;
// the message is the one for an empty list, not for a failed device.
TEST(OpenV4l2Output, NoDevice) {
  FakeSysfs fs;
  auto r = open_v4l2_output_on(fs.sys(), 1280, 720, 30);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "No v4l2loopback device found. Open Setup and press \"Set up virtual camera\".");
}

TEST(OpenV4l2Output, LastDeviceTriedGivesTheError) {
  struct Case {
    const char* what;
    bool video10_file, video2_file;
    std::string want;
  };
  FakeSysfs fs;
  const std::string enoent = errno_text(ENOENT);
  // A regular file can be opened but refuses the format ioctl, while a missing one fails at open
  // with its path in the message. So video2 alone decides each expected text, whatever happened to
  // video10.
  const Case cases[] = {
      // video10 comes first; video2's failure is the one returned.
      {"both missing", false, false, fs.dev("video2") + ": " + enoent},
      {"first refuses the format, last missing", true, false, fs.dev("video2") + ": " + enoent},
      {"last refuses the format", false, true, "VIDIOC_S_FMT failed"},
  };
  // Neither name holds the product word, so the paths set the order: "video10" comes before
  // "video2" because '1' is less than '2'. Adding them the other way round shows that creation
  // order has no effect.
  fs.add_entry("video2", "Dummy video device");
  fs.add_entry("video10", "Another camera");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The sysfs entries stay for the whole test, so only these files tell the cases apart and
    // those of the previous case must go. remove() on a missing file just returns false.
    std::filesystem::remove(fs.dev("video10"));
    std::filesystem::remove(fs.dev("video2"));
    if (c.video10_file) fs.add_dev_file("video10");
    if (c.video2_file) fs.add_dev_file("video2");
    auto r = open_v4l2_output_on(fs.sys(), 1280, 720, 30);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(OpenV4l2Output, FormatRefusalKeepsTheSystemErrorAsCauseOnly) {
  FakeSysfs fs;
  fs.add_entry("video10", "Merovane Virtual Camera");
  fs.add_dev_file("video10");
  auto r = open_v4l2_output_on(fs.sys(), 640, 360, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "VIDIOC_S_FMT failed");
  // Stops the test here if there is no cause, since the next line dereferences it.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), errno_text(ENOTTY));
}

class OutputFile : public ::testing::Test {
 protected:
  V4l2Output output(std::uint64_t w, std::uint64_t h) {
    // The name is only a label; the descriptor leads to a plain file. Without O_TRUNC, bytes from
    // an earlier output at this path would stay until overwritten.
    return V4l2Output("/dev/video10", w, h, UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)));
  }
  std::string written() { return *read_file(path_); }

  testkit::TempDir dir_;
  // Built from dir_, so dir_ has to be declared first: members are initialised in declaration
  // order.
  std::string path_ = dir_.str() + "/frames";
};

TEST_F(OutputFile, SameSizeFrameIsWrittenAsItIs) {
  auto out = output(672, 376);
  EXPECT_EQ(out.size(), (VcamDims{672, 376}));
  EXPECT_EQ(out.name(), "/dev/video10");
  EXPECT_TRUE(out.reopen_on_resize());
  // Different seeds make a lost, repeated or swapped frame visible in the joined bytes.
  const Frame a = testing::random_frame(672, 376, 1);
  const Frame b = testing::random_frame(672, 376, 2);
  ASSERT_TRUE(out.write_frame(a).ok());
  ASSERT_TRUE(out.write_frame(b).ok());
  const std::string want = std::string(a.data.begin(), a.data.end()) + std::string(b.data.begin(), b.data.end());
  EXPECT_EQ(written(), want);
}

TEST_F(OutputFile, OtherSizesAreFittedWithBars) {
  // 672 x 378 on a device kept at 672 x 376, and a frame far from the size.
  for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{672, 378}, {320, 240}}) {
    // Both rounds produce 672 * 376 * 3 / 2 = 379008 bytes. Starting without the old file keeps
    // the first round's output from being taken for the second's.
    std::filesystem::remove(path_);
    auto out = output(672, 376);
    const Frame f = testing::random_frame(w, h, 3);
    ASSERT_TRUE(out.write_frame(f).ok());
    const Frame fitted = frame_fit_bars(f, 672, 376);
    ASSERT_EQ(fitted.data.size(), 672u * 376 * 3 / 2);
    EXPECT_EQ(written(), std::string(fitted.data.begin(), fitted.data.end()));
  }
}

TEST(WriteWhole, FailuresAndEmptyBuffer) {
  // Linux answers a write of one or more bytes to this device with ENOSPC, which gives a write
  // failure without filling a disk.
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  const std::uint8_t byte = 1;
  auto r = write_whole(full.get(), {&byte, 1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), errno_text(ENOSPC));
  // Nothing to write: no write call, so even a full device succeeds.
  EXPECT_TRUE(write_whole(full.get(), {}).ok());
  // The move empties `full`, so its other uses must come before this. A 0 x 0 output with an empty
  // frame has no bytes to write and succeeds where one byte would fail.
  V4l2Output empty("/dev/full", 0, 0, std::move(full));
  EXPECT_TRUE(empty.write_frame(Frame{}).ok());
}

}  // namespace
}  // namespace merovane
