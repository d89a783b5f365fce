/*
 * Drives the output side of the video path one turn at a time and checks what reaches a recording
 * camera, the preview sink and the shared state. A test puts a frame in the slot or sends a
 * control message, moves a fake clock, runs a turn and then reads the log. Everything in these
 * tests runs on the test's own thread, so the log is read without its lock and timing limits are
 * hit to the millisecond. The rest covers the pure helpers: output size, rotation sum, buffer
 * reuse in the slot and base64.
 */
#include "video/video_output.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "base/mutex.h"
#include "frame/blurred_fill.h"
#include "frame/fit.h"
#include "frame/placeholder.h"
#include "frame/rotate.h"
#include "recording_camera.h"
#include "video/preview_url.h"

namespace merovane {
namespace {

using namespace std::chrono_literals;
using testing::CameraLog;
using Events = std::vector<std::string>;

// The width comes from the longer side, held between 640 and 3840 and cut down to a multiple of
// 32, which makes the 16:9 height a multiple of 18 and so even. For 720x480: 720 becomes 22 * 32 =
// 704, and 704 * 9 / 16 = 396. A multiple of 16 would have kept 720 and given 405, an odd height.
TEST(OutputSize, SixteenByNineFromTheLongerSide) {
  struct Case {
    std::size_t w, h, ow, oh;
  };
  for (const Case c : {Case{1280, 720, 1280, 720}, Case{720, 1280, 1280, 720},
                       Case{1920, 1080, 1920, 1080}, Case{720, 480, 704, 396},
                       Case{1000, 562, 992, 558}, Case{480, 640, 640, 360}, Case{640, 480, 640, 360},
                       Case{1440, 1080, 1440, 810}, Case{1080, 2400, 2400, 1350},
                       Case{4096, 2160, 3840, 2160}, Case{2, 2, 640, 360}}) {
    EXPECT_EQ(output_size(c.w, c.h), (OutputSize{c.ow, c.oh})) << c.w << "x" << c.h;
  }
}

// 270 + 180 = 450, which leaves 90 after a full turn; with the flag off the phone's 180 is left
// out and the user's 270 stands alone. The last case pins 32-bit arithmetic: a wider sum would
// leave 266 instead of 10.
TEST(OutputRotation, UserPlusPhoneModuloFullTurn) {
  EXPECT_EQ(output_rotation(270, 180, true), 90u);
  EXPECT_EQ(output_rotation(270, 180, false), 270u);
  EXPECT_EQ(output_rotation(0, 90, true), 90u);
  // The sum wraps at 2^32 before the remainder: (2^32 - 10 + 20) mod 2^32 = 10.
  EXPECT_EQ(output_rotation(0xfffffff6u, 20, true), 10u);
}

// The output thread's turns on a hand-driven clock, never waiting for frames.
struct Out {
  std::shared_ptr<VideoShared> video = std::make_shared<VideoShared>();
  std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();
  // The receiving end is moved into the output by the constructor, so tests use only
  // `control.first`.
  std::pair<OutputControlSender, OutputControlReceiver> control = make_channel<OutputControl>(0);
  std::shared_ptr<CameraLog> log = std::make_shared<CameraLog>();
  // Shared with the preview callback, which holds its own reference; the quit test reads the use
  // count to see that callback destroyed.
  std::shared_ptr<std::vector<std::string>> previews = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::pair<std::uint32_t, std::uint32_t>>> sizes =
      std::make_shared<std::vector<std::pair<std::uint32_t, std::uint32_t>>>();
  testing::FakeClock clock;
  // Declared last, so it is destroyed first, while the log, the lists and the clock still exist.
  std::unique_ptr<VideoOutput> out;

  // `start` must be set before the output is built and takes its first turn, since it is the size
  // the first camera is opened with. The zero wait makes a turn return at once when the slot is
  // empty.
  explicit Out(VcamSize start = {1280, 720}) {
    video->vcam_size = start;
    out = std::make_unique<VideoOutput>(
        VideoOutputParts{video, slot, std::move(control.second),
                         [p = previews](const std::string& url) { p->push_back(url); },
                         [s = sizes](std::uint32_t w, std::uint32_t h) { s->emplace_back(w, h); },
                         testing::recording_opener(log)},
        clock.fn(), 0ns);
  }
  bool turn() { return out->turn(); }
  // Takes the frame by value: a caller that moves keeps the same pixel buffer all the way in, one
  // that copies keeps its input for comparison.
  void frame(Frame f) {
    slot->put(std::move(f));
    turn();
  }
  std::size_t writes() const { return log->writes.size(); }
  // Needs at least one recorded write; `back()` on an empty list is undefined.
  const Frame& last_write() const { return log->writes.back().frame; }
};

// A picture that differs in both directions, so a missed mirror, flip or turn changes the bytes.
// Luma wraps at 256: x = 40, y = 0 gives 280, stored as 24. The second loop fills both chroma
// planes in one run.
Frame gradient(std::size_t w, std::size_t h) {
  Frame f = make_frame(w, h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) f.data[y * w + x] = static_cast<std::uint8_t>((x * 7 + y * 3) & 0xff);
  for (std::size_t i = 0; i < 2 * f.chroma_size(); ++i)
    f.data[f.luma_size() + i] = static_cast<std::uint8_t>(i * 13);
  return f;
}

TEST(VideoOutput, PlaceholderTenTimesASecondWhileNoVideo) {
  Out o;
  o.turn();
  EXPECT_EQ(o.log->events, (Events{"open 1280x720@30", "write 0 1280x720"}));
  EXPECT_TRUE(o.last_write().data == placeholder_frame(1280, 720).data);
  EXPECT_EQ(*o.sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1280, 720}}));
  // The period is inclusive: nothing at 99 ms, the second placeholder at exactly 100 ms.
  // Placeholders count neither as frames nor as an output size, and give no preview.
  o.clock.advance(99ms);
  o.turn();
  EXPECT_EQ(o.writes(), 1u);
  o.clock.advance(1ms);
  o.turn();
  EXPECT_EQ(o.writes(), 2u);
  EXPECT_EQ(o.video->frames.load(), 0u);
  EXPECT_EQ(o.video->out_width.load(), 0u);
  EXPECT_TRUE(o.previews->empty());
}

TEST(VideoOutput, PlaceholderFollowsTheSizeOfTheOpenDevice) {
  Out o({1280, 720});
  o.frame(gradient(1920, 1080));
  // The frame has reopened the camera at 1920x1080, so the placeholder must take that size and not
  // the 1280x720 it started with.
  o.control.first.try_send(OutputControl::Reset);
  o.clock.advance(1s);
  o.turn();
  EXPECT_EQ(o.last_write().width, 1920u);
  EXPECT_TRUE(o.last_write().data == placeholder_frame(1920, 1080).data);
}

TEST(VideoOutput, NoDeviceStillCountsFramesAndRetriesEveryThreeSeconds) {
  Out o;
  o.log->refuse_all = true;
  o.turn();
  {
    MutexLock lock(o.video->vcam_error_mutex);
    EXPECT_EQ(o.video->vcam_error, "No v4l2loopback device found.");
  }
  // 29 steps of 100 ms reach 2.9 s after the first failure, still too early for another attempt;
  // the next step makes it 3.0 s. The frame of that turn is counted although the second attempt is
  // refused too and nothing is written.
  for (int i = 0; i < 29; ++i) {
    o.clock.advance(100ms);
    o.turn();
  }
  EXPECT_EQ(o.log->attempts.size(), 1u);
  o.clock.advance(100ms);
  o.frame(gradient(1280, 720));
  EXPECT_EQ(o.log->attempts.size(), 2u);
  EXPECT_EQ(o.video->frames.load(), 1u);
  EXPECT_EQ(o.writes(), 0u);
}

// The cases below fill this by position, so the order of the fields matters.
struct TurnCase {
  const char* name;
  std::size_t w, h;
  std::uint32_t rotation, phone_rotation;
  bool auto_rotate, mirror, flip, screen_share;
  std::size_t ow, oh;
  // What the written picture must equal, made from the input by the frame
  // operations themselves.
  Frame (*expect)(const Frame&);
  friend void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }
};

Frame cover_720p(const Frame& f) { return frame_cover(f, 1280, 720); }
// A quarter turn makes 1280x720 into 720x1280, which must then cover the 16:9 output again.
Frame turn90_cover_720p(const Frame& f) { return frame_cover(frame_transform(f, 90, false, false), 1280, 720); }
Frame unchanged(const Frame& f) { return f; }
Frame mirrored_flipped(const Frame& f) { return frame_transform(f, 0, true, true); }
// 2400 is the longer side of the 1080x2400 screen, and 2400 * 9 / 16 = 1350.
Frame blurred_screen(const Frame& f) { return frame_fit_blurred(f, 2400, 1350); }
Frame turn180(const Frame& f) { return frame_transform(f, 180, false, false); }

class VideoOutputTurn : public ::testing::TestWithParam<TurnCase> {};

TEST_P(VideoOutputTurn, FrameIsTurnedAndFitted) {
  const TurnCase c = GetParam();
  Out o;
  {
    MutexLock lock(o.video->transform_mutex);
    o.video->transform = UserTransform{c.rotation, c.mirror, c.flip};
  }
  o.video->phone_rotation = c.phone_rotation;
  o.video->auto_rotate = c.auto_rotate;
  o.video->screen_share = c.screen_share;
  o.video->preview_enabled = false;
  const Frame in = gradient(c.w, c.h);
  o.frame(in);
  // The first turn already finds a frame, so no placeholder comes before it and the single write
  // is the picture under test.
  ASSERT_EQ(o.writes(), 1u);
  EXPECT_EQ(o.last_write().width, c.ow);
  EXPECT_EQ(o.last_write().height, c.oh);
  EXPECT_TRUE(o.last_write().data == c.expect(in).data);
  EXPECT_EQ(o.video->frames.load(), 1u);
  EXPECT_EQ(o.video->out_width.load(), c.ow);
  EXPECT_EQ(o.video->out_height.load(), c.oh);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VideoOutputTurn,
    ::testing::Values(
        TurnCase{"PortraitCameraIsCovered", 720, 1280, 0, 0, true, false, false, false, 1280, 720, cover_720p},
        TurnCase{"PhoneRotationTurnsWithAutoRotate", 1280, 720, 0, 90, true, false, false, false, 1280, 720, turn90_cover_720p},
        TurnCase{"PhoneRotationIgnoredWithoutAutoRotate", 1280, 720, 0, 90, false, false, false, false, 1280, 720, unchanged},
        TurnCase{"UserAndPhoneRotationAdd", 1280, 720, 270, 180, true, false, false, false, 1280, 720, turn90_cover_720p},
        TurnCase{"UserHalfTurn", 1280, 720, 180, 0, true, false, false, false, 1280, 720, turn180},
        TurnCase{"MirrorAndFlip", 1280, 720, 0, 0, true, true, true, false, 1280, 720, mirrored_flipped},
        TurnCase{"SharedPortraitScreenKeepsAllOfIt", 1080, 2400, 0, 0, true, false, false, true, 2400, 1350, blurred_screen}),
    [](const ::testing::TestParamInfo<TurnCase>& p) { return std::string(p.param.name); });

TEST(VideoOutput, FrameOfTheOutputSizeIsWrittenWithoutACopyAndReopensTheDevice) {
  Out o;
  o.turn();  // opened at the start size for the placeholder
  Frame in = gradient(1920, 1080);
  const std::uint8_t* buffer = in.data.data();
  o.frame(std::move(in));
  // The old camera must be closed before the new one is opened: both stand for the same device.
  // The exact list fixes that order.
  EXPECT_EQ(o.log->events, (Events{"open 1280x720@30", "write 0 1280x720", "close 0",
                                   "open 1920x1080@60", "write 1 1920x1080"}));
  // Compares addresses and not pixels. The log's own frame is a copy, so it keeps the address the
  // camera was handed.
  EXPECT_EQ(o.log->writes.back().data, buffer);
  EXPECT_EQ(o.sizes->back(), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
  MutexLock lock(o.video->vcam_size_mutex);
  EXPECT_EQ(o.video->vcam_size.width, 1920u);
}

// What the output is done with goes back to the decoder to be filled again,
// until the stream ends.
TEST(VideoOutput, OutputFrameGoesBackForReuseUntilTheStreamEnds) {
  // Unturned, the input itself is written; at 90 degrees the output makes a new picture from it.
  // The input buffer must come back in both cases.
  for (const std::uint32_t rotation : {0u, 90u}) {
    Out o;
    o.video->phone_rotation = rotation;
    Frame in = gradient(1280, 720);
    const std::uint8_t* buffer = in.data.data();
    o.frame(std::move(in));
    ASSERT_EQ(o.video->frames.load(), 1u);
    Frame again = o.slot->frame_for_overwrite(1280, 720);
    EXPECT_EQ(again.data.data(), buffer) << rotation;
    // The buffer came from `gradient`, not from the slot, so zero allocations means the slot
    // handed out the returned one.
    EXPECT_EQ(o.slot->allocations(), 0u) << rotation;
    o.frame(std::move(again));
    ASSERT_TRUE(o.control.first.try_send(OutputControl::Reset) == SendStatus::Sent);
    o.turn();
    (void)o.slot->frame_for_overwrite(1280, 720);
    // After the reset nothing is kept, so this request has to allocate.
    EXPECT_EQ(o.slot->allocations(), 1u) << rotation;
  }
}

// A stream whose pictures grow (the phone switches to a larger size) is
// still recycled: the smaller buffers kept from before are grown rather
// than left to fill the places and turn the larger ones away.
TEST(FrameSlotReuse, PicturesThatGrowAreRecycledToo) {
  FrameSlot slot;
  slot.give_back(make_frame(1280, 720));
  slot.give_back(make_frame(1280, 720));
  // The first round pays the one allocation and the other seven reuse its buffer. Were the large
  // buffer turned away each time, the count would be 8.
  for (int i = 0; i < 8; ++i) slot.give_back(slot.frame_for_overwrite(1920, 1080));
  EXPECT_EQ(slot.allocations(), 1u);
}

// Gives the picture size from the JPEG header, or {-1, -1} if the header can't be read. The URL
// must be at least as long as the prefix, or `substr` throws.
std::pair<int, int> jpeg_size(const std::string& url) {
  // Decodes the base64 back with TurboJPEG's help only for the header.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : url.substr(kJpegDataUrlPrefix.size())) {
    if (ch == '=') break;
    // Each character adds 6 bits, and a byte is taken as soon as 8 are waiting. For "Zg==": 25 *
    // 64 + 32 = 1632 with 12 bits, and 1632 >> 4 = 102, the letter f; the 4 bits left over are
    // padding. Old bits shifted out of the top have already been used.
    acc = (acc << 6) | static_cast<std::uint32_t>(kAlphabet.find(ch));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
    }
  }
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  const int rc = tjDecompressHeader3(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h, &sub, &cs);
  tjDestroy(tj);
  return rc == 0 ? std::pair{w, h} : std::pair{-1, -1};
}

TEST(VideoOutput, PreviewAtMostEvery66msOnlyWhileEnabled) {
  Out o;
  o.frame(gradient(1280, 720));
  ASSERT_EQ(o.previews->size(), 1u);
  EXPECT_TRUE(o.previews->front().starts_with(kJpegDataUrlPrefix));
  EXPECT_EQ(jpeg_size(o.previews->front()), (std::pair{640, 360}));
  // 65 ms after the last preview is too soon, 66 ms is enough. The limit holds back previews only:
  // all four frames are counted, the one sent with previews off included.
  o.clock.advance(65ms);
  o.frame(gradient(1280, 720));
  EXPECT_EQ(o.previews->size(), 1u);
  o.clock.advance(1ms);
  o.frame(gradient(1280, 720));
  EXPECT_EQ(o.previews->size(), 2u);
  o.video->preview_enabled = false;
  o.clock.advance(1s);
  o.frame(gradient(1280, 720));
  EXPECT_EQ(o.previews->size(), 2u);
  EXPECT_EQ(o.video->frames.load(), 4u);
}

TEST(VideoOutput, SharedScreenPreviewIsUpTo1280Wide) {
  Out o;
  o.video->screen_share = true;
  o.frame(gradient(1080, 2400));
  ASSERT_EQ(o.previews->size(), 1u);
  // The preview is scaled from the 2400x1350 output, not from the portrait input: 1280 * 9 / 16 =
  // 720.
  EXPECT_EQ(jpeg_size(o.previews->front()), (std::pair{1280, 720}));
}

TEST(VideoOutput, PlaceholderReturnsAfterOneAndAHalfSecondsWithoutFrames) {
  Out o;
  o.frame(gradient(1280, 720));
  const std::size_t after_frame = o.writes();
  // The limit is exclusive: at exactly 1500 ms the last frame still stands, and 1 ms later the
  // placeholder takes over, then repeats every 100 ms.
  o.clock.advance(1500ms);
  o.turn();
  EXPECT_EQ(o.writes(), after_frame);
  o.clock.advance(1ms);
  o.turn();
  EXPECT_EQ(o.writes(), after_frame + 1);
  EXPECT_TRUE(o.last_write().data == placeholder_frame(1280, 720).data);
  o.clock.advance(100ms);
  o.turn();
  EXPECT_EQ(o.writes(), after_frame + 2);
}

TEST(VideoOutput, ResetBringsThePlaceholderBackAtOnce) {
  Out o;
  o.frame(gradient(1280, 720));
  const std::size_t after_frame = o.writes();
  // 200 ms is past the placeholder's period but short of the 1.5 s without frames, so only the
  // reset can cause the next write.
  o.clock.advance(200ms);
  o.turn();
  EXPECT_EQ(o.writes(), after_frame);
  o.control.first.try_send(OutputControl::Reset);
  o.turn();
  EXPECT_EQ(o.writes(), after_frame + 1);
  EXPECT_TRUE(o.last_write().data == placeholder_frame(1280, 720).data);
}

TEST(VideoOutput, RefreshOpensAtOnceDespiteTheThrottle) {
  Out o;
  o.log->refuse_all = true;
  o.turn();
  o.log->refuse_all = false;
  // The clock has not moved since the refused attempt, so without the refresh the 3 s throttle
  // would block this one.
  o.control.first.try_send(OutputControl::Refresh);
  o.turn();
  EXPECT_EQ(o.log->events, (Events{"fail 1280x720", "open 1280x720@30"}));
  // Switched off, a refresh closes the device and opens nothing.
  o.video->vcam_enabled = false;
  o.control.first.try_send(OutputControl::Refresh);
  o.turn();
  EXPECT_EQ(o.log->closed, 1);
  MutexLock lock(o.video->vcam_device_mutex);
  EXPECT_EQ(o.video->vcam_device, std::nullopt);
}

TEST(VideoOutput, QuitReleasesCameraAndPreviewSink) {
  Out o;
  o.turn();
  const long preview_users = o.previews.use_count();
  o.control.first.try_send(static_cast<OutputControl>(7));  // any value above Reset
  // `turn()` returning false ends the output's loop. Camera and preview callback must go at that
  // moment, while the `VideoOutput` object itself is still alive.
  EXPECT_FALSE(o.turn());
  EXPECT_EQ(o.log->closed, 1);
  EXPECT_EQ(o.previews.use_count(), preview_users - 1);
}

// The inputs cover each remainder of the length modulo 3, hence two, one or no padding signs.
TEST(Base64, Rfc4648Vectors) {
  auto b64 = [](std::string_view s) {
    return base64_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  EXPECT_EQ(b64(""), "");
  EXPECT_EQ(b64("f"), "Zg==");
  EXPECT_EQ(b64("fo"), "Zm8=");
  EXPECT_EQ(b64("foo"), "Zm9v");
  EXPECT_EQ(b64("foob"), "Zm9vYg==");
  EXPECT_EQ(b64("fooba"), "Zm9vYmE=");
  EXPECT_EQ(b64("foobar"), "Zm9vYmFy");
  // Splits into the 6-bit values 63, 63, 59, 59, which reach the last sign of the standard
  // alphabet, and checks that bytes above 127 are not sign-extended.
  const std::uint8_t high[] = {0xff, 0xfe, 0xfb};
  EXPECT_EQ(base64_encode(high), "//77");
  EXPECT_EQ(jpeg_data_url(high), "data:image/jpeg;base64,//77");
}

}  // namespace
}  // namespace merovane
