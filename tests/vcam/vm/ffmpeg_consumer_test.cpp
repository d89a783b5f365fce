// The virtual camera as a program of the field reads it: FFmpeg's own v4l2
// input, started inside the virtual machine of scripts/vcam-vm-test.sh, takes
// the device's format as the device announces it and hands its pictures over
// raw on a pipe, where they are compared byte for byte with what the output
// thread's holder wrote.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "frame/fit.h"
#include "frame/frame_testing.h"
#include "guest_device.h"
#include "vcam/linux/v4l2_output.h"
#include "video/recording_camera.h"
#include "video/vcam_output.h"
#include "video/video_shared.h"

extern char** environ;

namespace merovane {
namespace {

using namespace std::chrono_literals;
using namespace vm_testing;

// The input stream as FFmpeg describes it once it has probed the device.
struct StreamInfo {
  std::string pixel_format;
  std::uint32_t width = 0, height = 0;
};

// The first video stream line of FFmpeg's log, which belongs to the input:
// "Stream #0:0: Video: rawvideo (I420 / 0x30323449), yuv420p, 1280x720, ...".
std::optional<StreamInfo> parse_input_stream(const std::string& log) {
  const std::string mark = "Video: ";
  const auto at = log.find(mark);
  if (at == std::string::npos) return std::nullopt;
  const auto eol = log.find('\n', at);
  if (eol == std::string::npos) return std::nullopt;  // not written whole yet
  std::vector<std::string> fields;
  const std::string line = log.substr(at + mark.size(), eol - at - mark.size());
  for (std::size_t from = 0;;) {
    const auto comma = line.find(", ", from);
    fields.push_back(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 2;
  }
  StreamInfo info;
  if (fields.size() < 3 || std::sscanf(fields[2].c_str(), "%ux%u", &info.width, &info.height) != 2) {
    return std::nullopt;
  }
  info.pixel_format = fields[1];
  return info;
}

// FFmpeg reading the device with its v4l2 input for as long as the object
// lives, its pictures written unchanged to a pipe.
class FfmpegReader {
 public:
  explicit FfmpegReader(std::string log_path) : log_path_(std::move(log_path)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    out_ = UniqueFd(fds[0]);
    UniqueFd write_end(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // No size, rate or format asked for: FFmpeg takes what the device
    // announces. Passthrough keeps every picture as it came.
    const char* argv[] = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info",
                          "-f", "v4l2", "-i", kDevice, "-map", "0:v", "-c:v", "rawvideo",
                          "-fps_mode", "passthrough", "-flush_packets", "1", "-f", "rawvideo",
                          "pipe:1", nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/usr/bin/ffmpeg", &actions, nullptr, const_cast<char**>(argv), environ) == 0) {
      pid_ = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~FfmpegReader() { stop(); }
  FfmpegReader(const FfmpegReader&) = delete;
  FfmpegReader& operator=(const FfmpegReader&) = delete;

  bool ok() const { return pid_ > 0; }

  bool running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

  // Ends FFmpeg, which may be blocked in the device where a polite signal
  // would only restart its wait, and so lets the device go.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    out_ = UniqueFd();
  }

  const std::optional<StreamInfo>& stream() const { return stream_; }
  std::string log() const {
    auto text = read_file(log_path_);
    return text.ok() ? *text : "(no log)";
  }

  // One whole picture, when one is complete within `limit`. Until FFmpeg has
  // described its input no picture can be framed; then each is an I420
  // picture of the stream's size.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    const MonoTime deadline = mono_now() + limit;
    while (!stream_) {
      stream_ = parse_input_stream(log());
      if (stream_) break;
      if (mono_now() >= deadline) return std::nullopt;
      sleep_for(20ms);
    }
    const std::size_t bytes = std::size_t{stream_->width} * stream_->height * 3 / 2;
    while (pending_.size() < bytes) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - mono_now());
      pollfd p{out_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char buf[1 << 16];
      const ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    std::string picture = pending_.substr(0, bytes);
    pending_.erase(0, bytes);
    return picture;
  }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  UniqueFd out_;
  std::optional<StreamInfo> stream_;
  std::string pending_;
};

// Feeds `frame` through the holder every 100 ms or so, as "video-out" does
// with the frames it is given, until FFmpeg hands back `want`; pictures
// written before may still be on their way. Under emulation FFmpeg needs a
// while to start.
::testing::AssertionResult flows(VcamOutput& out, const Frame& frame, const std::string& want,
                                 FfmpegReader& ff) {
  const MonoTime deadline = mono_now() + 60s;
  int others = 0;
  while (mono_now() < deadline) {
    out.ensure(static_cast<std::uint32_t>(frame.width), static_cast<std::uint32_t>(frame.height), 30);
    out.send(frame);
    if (auto got = ff.next(100ms)) {
      if (*got == want) return ::testing::AssertionSuccess();
      ++others;
    }
    if (!ff.running()) return ::testing::AssertionFailure() << "FFmpeg ended:\n" << ff.log();
  }
  return ::testing::AssertionFailure() << "after " << others << " other pictures the frame never came; log:\n"
                                       << ff.log();
}

void expect_stream(const FfmpegReader& ff, std::uint32_t w, std::uint32_t h) {
  ASSERT_TRUE(ff.stream()) << ff.log();
  EXPECT_EQ(ff.stream()->pixel_format, "yuv420p");
  EXPECT_EQ(ff.stream()->width, w);
  EXPECT_EQ(ff.stream()->height, h);
}

// FFmpeg opens the camera while frames flow and keeps reading while the
// camera is switched off and on, while the phone's picture grows (the held
// device keeps its size and the frames are fitted) and while the holder asks
// for the new size again under it 3 s later. Once FFmpeg lets go, the next
// retry takes the new size, and the next FFmpeg reads that.
TEST(FfmpegConsumer, ReadsTheCameraAcrossAResizeAndAReopenedWriter) {
  reload();
  VideoShared video;
  testing::FakeClock clock;
  VcamOutput out(video, {}, open_v4l2_output, clock.fn());
  const Frame first = testing::random_frame(1280, 720, 1);
  FfmpegReader ff("/tmp/ffmpeg-1.log");
  ASSERT_TRUE(ff.ok());
  ASSERT_TRUE(flows(out, first, bytes_of(first), ff));
  expect_stream(ff, 1280, 720);

  video.vcam_enabled = false;
  out.ensure(1280, 720, 30);
  ASSERT_EQ(out.sink_size(), std::nullopt);
  video.vcam_enabled = true;
  out.clear_last_open();
  const Frame back = testing::random_frame(1280, 720, 2);
  EXPECT_TRUE(flows(out, back, bytes_of(back), ff));
  {
    MutexLock lock(video.vcam_error_mutex);
    EXPECT_EQ(video.vcam_error, std::nullopt);
  }

  const Frame big = testing::random_frame(1920, 1080, 3);
  EXPECT_TRUE(flows(out, big, bytes_of(frame_fit_bars(big, 1280, 720)), ff));
  EXPECT_EQ(out.sink_size(), (VcamDims{1280, 720}));
  clock.advance(3s);
  const Frame big2 = testing::random_frame(1920, 1080, 4);
  EXPECT_TRUE(flows(out, big2, bytes_of(frame_fit_bars(big2, 1280, 720)), ff));
  EXPECT_EQ(out.sink_size(), (VcamDims{1280, 720}));

  ff.stop();
  clock.advance(3s);
  out.ensure(1920, 1080, 30);
  EXPECT_EQ(out.sink_size(), (VcamDims{1920, 1080}));
  const Frame bigger = testing::random_frame(1920, 1080, 5);
  FfmpegReader again("/tmp/ffmpeg-2.log");
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(flows(out, bigger, bytes_of(bigger), again));
  expect_stream(again, 1920, 1080);
}

}  // namespace
}  // namespace merovane
