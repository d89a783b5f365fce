/*
 * Drives VcamOutput on the test's own thread, with a scripted opener instead of a device and a
 * clock moved by hand, so the 3 s waits pass without sleeping. Calls to ensure() and send() go in;
 * the results are read from the camera log's events, from the records in VideoShared and from
 * captured log lines. With no second thread running, the tests read and script the camera log
 * without taking its mutex.
 */
#include "video/vcam_output.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/mutex.h"
#include "recording_camera.h"
#include "frame/frame.h"

namespace merovane {
namespace {

using namespace std::chrono_literals;
using testing::CameraLog;
using Events = std::vector<std::string>;

// Collects the video target's log lines while it lives. The capture is global, so the destructor
// has to remove it; the callback shares ownership of the vector and does not point into this
// object. Warnings get the prefix "warn ", other levels "info ".
struct LogLines {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  LogLines() {
    log_set_filter("info");
    log_set_capture([l = lines](LogLevel level, std::string_view target, std::string_view m) {
      if (target == log_target::video)
        l->push_back(std::string(level == LogLevel::Warn ? "warn " : "info ") + std::string(m));
    });
  }
  ~LogLines() { log_set_capture({}); }
};

// The output under test is built from the members above it, so it must stay declared last; it is
// then also destroyed first, while they still exist. The size callback holds this object's
// address, so an Output must stay where it was built.
struct Output {
  VideoShared video;
  std::shared_ptr<CameraLog> log = std::make_shared<CameraLog>();
  testing::FakeClock clock;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  VcamOutput out{video,
                 [this](std::uint32_t w, std::uint32_t h) { sizes.emplace_back(w, h); },
                 testing::recording_opener(log), clock.fn()};

  std::optional<std::string> device() {
    MutexLock lock(video.vcam_device_mutex);
    return video.vcam_device;
  }
  std::optional<std::string> error() {
    MutexLock lock(video.vcam_error_mutex);
    return video.vcam_error;
  }
  VcamSize size() {
    MutexLock lock(video.vcam_size_mutex);
    return video.vcam_size;
  }
};

TEST(VcamOutput, OpenRecordsDeviceSizeAndTellsTheSizeCallback) {
  Output o;
  {
    MutexLock lock(o.video.vcam_error_mutex);
    // An old error is planted to show that a successful open clears it.
    o.video.vcam_error = "old";
  }
  o.out.ensure(1280, 720, 30);
  EXPECT_EQ(o.log->events, Events{"open 1280x720@30"});
  EXPECT_EQ(o.device(), "/dev/video10");
  EXPECT_EQ(o.error(), std::nullopt);
  EXPECT_EQ(o.size().width, 1280u);
  EXPECT_EQ(o.size().height, 720u);
  EXPECT_EQ(o.sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1280, 720}}));
  // A sink of the right size stays, whatever frame rate is asked.
  o.out.ensure(1280, 720, 60);
  EXPECT_EQ(o.log->attempts.size(), 1u);
}

TEST(VcamOutput, FailedOpenIsRetriedEveryThreeSeconds) {
  Output o;
  o.log->refuse_all = true;
  o.out.ensure(1280, 720, 30);
  EXPECT_EQ(o.error(), "No v4l2loopback device found.");
  EXPECT_EQ(o.device(), std::nullopt);
  // The limit is inclusive: 2999 ms after the failure nothing is tried, and one more millisecond,
  // 3000 in all, allows the second attempt.
  o.clock.advance(2999ms);
  o.out.ensure(1280, 720, 30);
  EXPECT_EQ(o.log->attempts.size(), 1u);
  o.clock.advance(1ms);
  o.out.ensure(1280, 720, 30);
  EXPECT_EQ(o.log->attempts.size(), 2u);
  // The throttle can be lifted for one attempt.
  o.log->refuse_all = false;
  // The clock has not moved since the second attempt, so only this call can let the third one
  // through.
  o.out.clear_last_open();
  o.out.ensure(1280, 720, 30);
  EXPECT_EQ(o.log->attempts.size(), 3u);
  EXPECT_EQ(o.device(), "/dev/video10");
  EXPECT_EQ(o.error(), std::nullopt);
}

TEST(VcamOutput, SwitchedOffClosesAndStopsOpening) {
  Output o;
  o.out.ensure(1280, 720, 30);
  o.video.vcam_enabled = false;
  o.out.ensure(1280, 720, 30);
  EXPECT_EQ(o.log->closed, 1);
  EXPECT_EQ(o.device(), std::nullopt);
  // Well past the 3 s wait, so the switch alone explains why nothing is opened.
  o.clock.advance(10s);
  o.out.ensure(1920, 1080, 30);
  EXPECT_EQ(o.log->attempts.size(), 1u);
  EXPECT_FALSE(o.out.sink_size());
}

// One open followed by one request for a size, with the events both must leave. With `reopen`
// false the camera says it needs no reopening on a size change.
struct KeepCase {
  std::uint32_t open_w, open_h;
  std::uint32_t ask_w, ask_h;
  bool reopen;
  Events events;
};

class VcamOutputResize : public ::testing::TestWithParam<KeepCase> {};

TEST_P(VcamOutputResize, ReopensOnlyForAnotherSize) {
  const KeepCase c = GetParam();
  Output o;
  // Set before the first open, because the opener gives the flag to the camera when it creates it.
  o.log->no_reopen = !c.reopen;
  o.out.ensure(c.open_w, c.open_h, 30);
  o.out.ensure(c.ask_w, c.ask_h, 60);
  EXPECT_EQ(o.log->events, c.events);
}

// In the second case 378 rounds down to 94 * 4 = 376, while 672 is already a multiple of 4, so the
// open device fits the request.
INSTANTIATE_TEST_SUITE_P(
    Cases, VcamOutputResize,
    ::testing::Values(
        // The old device is closed before the new one is opened.
        KeepCase{1280, 720, 1920, 1080, true, {"open 1280x720@30", "close 0", "open 1920x1080@60"}},
        // Rounded down to multiples of 4 is close enough: the write fits it.
        KeepCase{672, 376, 672, 378, true, {"open 672x376@30"}},
        KeepCase{1280, 720, 1920, 1080, false, {"open 1280x720@30"}}));

TEST(VcamOutput, FailedResizeFallsBackToTheOldSize) {
  LogLines logs;
  Output o;
  o.out.ensure(1280, 720, 30);
  o.log->refuse = {{1920, 1080}};
  o.out.ensure(1920, 1080, 60);
  // The old camera is gone before the new size is refused, so falling back means opening the old
  // size again, now at the newly requested 60 fps.
  EXPECT_EQ(o.log->events, (Events{"open 1280x720@30", "close 0", "fail 1920x1080", "open 1280x720@60"}));
  EXPECT_EQ(*logs.lines,
            Events{"info vcam resize to 1920x1080 failed (No v4l2loopback device found.); keeping 1280x720"});
  // The fallback is the second camera opened, index 1, hence video11.
  EXPECT_EQ(o.device(), "/dev/video11");
  EXPECT_EQ(o.error(), std::nullopt);
  // Frames of the refused size keep the device as it is, without a log line
  // per frame, for 3 s; then the size is asked for again.
  o.clock.advance(2999ms);
  o.out.ensure(1920, 1080, 60);
  EXPECT_EQ(o.log->attempts.size(), 3u);
  EXPECT_EQ(logs.lines->size(), 1u);
  o.clock.advance(1ms);
  o.out.ensure(1920, 1080, 60);
  // A retry that is refused again costs two attempts, the new size and the fallback, so three
  // become five.
  EXPECT_EQ(o.log->attempts.size(), 5u);
  EXPECT_EQ(o.log->events.back(), "open 1280x720@60");
  EXPECT_EQ(logs.lines->size(), 2u);
  // Once whoever held the device lets go, the next retry takes the new size.
  o.log->refuse.clear();
  // The wait now runs from the retry just made: 2 s is too early, and the further second completes
  // the 3 s.
  o.clock.advance(2s);
  o.out.ensure(1920, 1080, 60);
  EXPECT_EQ(o.log->attempts.size(), 5u);
  o.clock.advance(1s);
  o.out.ensure(1920, 1080, 60);
  EXPECT_EQ(o.log->events.back(), "open 1920x1080@60");
  EXPECT_EQ(o.out.sink_size(), (VcamDims{1920, 1080}));
  EXPECT_EQ(o.sizes.back(), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
}

// The clock stands still throughout, so no attempt here can be due to the wait running out.
TEST(VcamOutput, RefusedSizeIsAskedForAtOnceAfterARefreshOrForAnotherSize) {
  Output o;
  o.out.ensure(1280, 720, 30);
  o.log->refuse = {{1920, 1080}, {2560, 1440}};
  o.out.ensure(1920, 1080, 60);
  ASSERT_EQ(o.log->attempts.size(), 3u);
  // Another size is not the one refused: tried at once.
  o.out.ensure(2560, 1440, 60);
  EXPECT_EQ(o.log->attempts.size(), 5u);
  o.log->refuse.clear();
  o.out.clear_last_open();
  o.out.ensure(2560, 1440, 60);
  EXPECT_EQ(o.log->events.back(), "open 2560x1440@60");
}

TEST(VcamOutput, FailedFallbackLeavesNoSinkAndTheRecordsAsTheyWere) {
  Output o;
  o.out.ensure(1280, 720, 30);
  o.log->refuse_all = true;
  o.out.ensure(1920, 1080, 60);
  EXPECT_FALSE(o.out.sink_size());
  // The failed fallback leaves the record naming a camera that is already closed; the next failed
  // open below clears it.
  EXPECT_EQ(o.device(), "/dev/video10");
  EXPECT_EQ(o.error(), std::nullopt);
  // The last open attempt is still the first one, long enough ago.
  o.clock.advance(3s);
  o.out.ensure(1920, 1080, 60);
  // Without a sink there is no old size to return to, so this request adds one attempt to the
  // earlier three: the first open, the refused size and the fallback.
  EXPECT_EQ(o.log->attempts.size(), 4u);
  EXPECT_EQ(o.error(), "No v4l2loopback device found.");
  EXPECT_EQ(o.device(), std::nullopt);
}

TEST(VcamOutput, FailedWriteDropsTheSinkOnceWithAWarning) {
  LogLines logs;
  Output o;
  o.out.ensure(1280, 720, 30);
  o.log->fail_writes = true;
  o.out.send(black_frame(1280, 720));
  o.out.send(black_frame(1280, 720));
  // The first failure drops the sink, so the second send has nothing to write to and adds no
  // warning.
  EXPECT_EQ(*logs.lines, Events{"warn vcam send: No such device"});
  EXPECT_EQ(o.error(), "No such device");
  EXPECT_EQ(o.device(), std::nullopt);
  EXPECT_EQ(o.log->closed, 1);
  // Reopened under the 3 s rule.
  o.log->fail_writes = false;
  o.out.ensure(1280, 720, 30);
  // The wait counts from the open, and the clock has not moved since, so a failed write does not
  // bring an early reopening.
  EXPECT_EQ(o.log->attempts.size(), 1u);
  o.clock.advance(3s);
  o.out.ensure(1280, 720, 30);
  EXPECT_EQ(o.log->attempts.size(), 2u);
  EXPECT_EQ(o.device(), "/dev/video11");
}

}  // namespace
}  // namespace merovane
