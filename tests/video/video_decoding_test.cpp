#include "video/video_decode.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/mutex.h"
#include "frame/placeholder.h"
#include "recording_camera.h"
#include "test_streams.h"

namespace merovane {
namespace {

using testing::CameraLog;

// The decoding state driven one message at a time, with the slot and the
// control queue that "video-out" would read.
struct Decoding {
  std::shared_ptr<VideoShared> video = std::make_shared<VideoShared>();
  std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();
  // The capacity of 0 does not make a sender wait for a reader: ControlMessagesAndStop queues two
  // messages before it reads either.
  std::pair<OutputControlSender, OutputControlReceiver> control = make_channel<OutputControl>(0);
  // Initialized from the members above, so it must stay declared after them.
  VideoDecoding state{video, slot, control.first};

  // Taking empties the slot: a second call without a new frame in between gives nothing.
  std::optional<Frame> take() { return slot->take(mono_now()); }
  // Drains the queue, so each call returns only what was sent since the one before.
  std::vector<OutputControl> controls() {
    std::vector<OutputControl> out;
    while (auto c = control.second.try_recv()) out.push_back(*c);
    return out;
  }
  std::uint64_t dropped() const { return video->dropped.load(); }
  bool need_keyframe() const { return video->need_keyframe.load(); }
  void config(const testing::TestStream& s) { state.handle(VideoMsg::config(s.split.config)); }
  void unit(const testing::TestStream& s, std::size_t i) {
    state.handle(VideoMsg::sample(s.split.units[i].bytes, s.split.units[i].keyframe));
  }
};

// False when there is no frame at all. It returns a plain bool so that a failed check doesn't
// print the frame data.
bool same(const std::optional<Frame>& got, const Frame& want) {
  return got && got->width == want.width && got->height == want.height && got->data == want.data;
}

TEST(VideoDecoding, WholeStreamThroughTheSlotMatchesFfmpeg) {
  MEROVANE_NEED_STREAM(s, 320, 240, 40, "baseline", 15);
  Decoding d;
  d.config(*s);
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < s->split.units.size(); ++i) {
    d.unit(*s, i);
    bytes += s->split.units[i].bytes.size();
    // The frame is taken before the next unit goes in; left there, it would be replaced and
    // counted as dropped.
    ASSERT_TRUE(same(d.take(), s->reference[i])) << "frame " << i;
  }
  // Only the sample bytes are counted; the configuration sent first is not part of the sum.
  EXPECT_EQ(d.video->bytes.load(), bytes);
  EXPECT_EQ(d.dropped(), 0u);
  EXPECT_FALSE(d.need_keyframe());
}

TEST(VideoDecoding, NonKeyframeWithoutDecoderIsDroppedAndAsksForKeyframe) {
  MEROVANE_NEED_STREAM(s, 320, 240, 40, "baseline", 15);
  Decoding d;
  d.unit(*s, 1);
  EXPECT_FALSE(d.state.has_decoder());
  EXPECT_EQ(d.dropped(), 1u);
  EXPECT_TRUE(d.need_keyframe());
  // The bytes count as received even though the unit was dropped.
  EXPECT_EQ(d.video->bytes.load(), s->split.units[1].bytes.size());
  EXPECT_FALSE(d.take());
}

TEST(VideoDecoding, KeyframeCarryingItsOwnParameterSetsDecodesWithoutConfig) {
  MEROVANE_NEED_STREAM(s, 320, 240, 40, "baseline", 15);
  Decoding d;
  // The encoder repeats the parameter sets before every later IDR.
  d.unit(*s, 15);
  // The keyframe alone was enough to create the decoder, and unit 16 then shows that the decoder
  // stays in use.
  EXPECT_TRUE(d.state.has_decoder());
  EXPECT_TRUE(same(d.take(), s->reference[15]));
  d.unit(*s, 16);
  EXPECT_TRUE(same(d.take(), s->reference[16]));
  EXPECT_FALSE(d.need_keyframe());
}

TEST(VideoDecoding, DecodeErrorDropsDecoderAndAsksForKeyframe) {
  MEROVANE_NEED_STREAM(s, 320, 240, 40, "baseline", 15);
  Decoding d;
  // The first keyframe lacks the parameter sets that went into the config.
  d.unit(*s, 0);
  EXPECT_FALSE(d.state.has_decoder());
  EXPECT_TRUE(d.need_keyframe());
  // The unit that failed to decode is not counted as dropped; the next one, which finds no
  // decoder, is.
  EXPECT_EQ(d.dropped(), 0u);
  EXPECT_FALSE(d.take());
  // Until a keyframe comes, frames are only counted.
  d.unit(*s, 1);
  EXPECT_EQ(d.dropped(), 1u);
}

TEST(VideoDecoding, ResetKeepsTheConfigForTheNextKeyframe) {
  MEROVANE_NEED_STREAM(s, 320, 240, 40, "baseline", 15);
  Decoding d;
  d.config(*s);
  d.unit(*s, 0);
  ASSERT_TRUE(same(d.take(), s->reference[0]));
  d.state.handle(VideoMsg::reset());
  EXPECT_FALSE(d.state.has_decoder());
  EXPECT_EQ(d.controls(), std::vector<OutputControl>{OutputControl::Reset});
  // Unit 0 lacks its own parameter sets, so it can decode here only if the configuration outlived
  // the reset.
  d.unit(*s, 0);
  EXPECT_TRUE(same(d.take(), s->reference[0]));
  d.unit(*s, 1);
  EXPECT_TRUE(same(d.take(), s->reference[1]));
  EXPECT_FALSE(d.need_keyframe());
}

TEST(VideoDecoding, SecondConfigReplacesTheFirstDecoder) {
  MEROVANE_NEED_STREAM(a, 320, 240, 40, "baseline", 15);
  // Another size and profile, so that pictures from the first configuration could not pass for
  // these.
  MEROVANE_NEED_STREAM(b, 480, 272, 4, "high", 4);
  Decoding d;
  d.config(*a);
  ASSERT_TRUE(d.state.has_decoder());
  d.config(*b);
  ASSERT_TRUE(d.state.has_decoder());
  for (std::size_t i = 0; i < b->split.units.size(); ++i) {
    d.unit(*b, i);
    EXPECT_TRUE(same(d.take(), b->reference[i])) << "frame " << i;
  }
  // And after a reset the stored config is the second one.
  d.state.handle(VideoMsg::reset());
  d.unit(*b, 0);
  EXPECT_TRUE(same(d.take(), b->reference[0]));
}

TEST(VideoDecoding, FrameReplacedUnreadIsCountedAsDropped) {
  MEROVANE_NEED_STREAM(s, 320, 240, 40, "baseline", 15);
  Decoding d;
  d.config(*s);
  d.unit(*s, 0);
  d.unit(*s, 1);
  // Only the unread picture is lost. Unit 1 was still decoded after unit 0, so the decoder's
  // references are whole and no new keyframe is asked for.
  EXPECT_EQ(d.dropped(), 1u);
  EXPECT_FALSE(d.need_keyframe());
  EXPECT_TRUE(same(d.take(), s->reference[1]));
  EXPECT_FALSE(d.take());
}

// The output holds each frame while the next ones are decoded, and some are
// replaced in the slot before it looks: frames stay byte for byte FFmpeg's,
// the held one is never written, and after the first few nothing is
// allocated.
TEST(VideoDecoding, FramesAreRecycledWithoutTouchingTheOneTheOutputHolds) {
  MEROVANE_NEED_STREAM(s, 320, 240, 40, "baseline", 15);
  Decoding d;
  d.config(*s);
  std::optional<Frame> held;
  std::size_t held_index = 0;
  std::uint64_t replaced = 0, settled = 0;
  for (std::size_t i = 0; i < s->split.units.size(); ++i) {
    d.unit(*s, i);
    if (i == 8) settled = d.slot->allocations();
    // Left in the slot: the next frame replaces it unread.
    if (i % 3 == 1) {
      ++replaced;
      continue;
    }
    auto got = d.take();
    ASSERT_TRUE(same(got, s->reference[i])) << "frame " << i;
    if (held) {
      EXPECT_NE(got->data.data(), held->data.data()) << "frame " << i;
      ASSERT_TRUE(same(held, s->reference[held_index])) << "held frame " << held_index;
      d.slot->give_back(std::move(*held));
    }
    held = std::move(got);
    held_index = i;
  }
  EXPECT_EQ(d.dropped(), replaced);
  // One being filled, one in the slot, one held by the output.
  EXPECT_LE(d.slot->allocations(), 3u);
  EXPECT_EQ(d.slot->allocations(), settled);
}

TEST(VideoDecoding, ControlMessagesAndStop) {
  Decoding d;
  EXPECT_TRUE(d.state.handle(VideoMsg::refresh_output()));
  EXPECT_TRUE(d.state.handle(VideoMsg::reset()));
  // False is the signal to stop. The message itself puts nothing in the control queue; Quit comes
  // only from finish().
  EXPECT_FALSE(d.state.handle(VideoMsg::stop()));
  EXPECT_EQ(d.controls(), (std::vector<OutputControl>{OutputControl::Refresh, OutputControl::Reset}));
  d.state.finish();
  EXPECT_EQ(d.controls(), std::vector<OutputControl>{OutputControl::Quit});
}

// The decoding thread with its output thread, as start-up runs them, writing
// to a recording camera.
struct Threads {
  std::shared_ptr<VideoShared> video = std::make_shared<VideoShared>();
  std::shared_ptr<CameraLog> log = std::make_shared<CameraLog>();
  std::pair<VideoSender, VideoReceiver> queue = make_channel<VideoMsg>(kVideoQueueCapacity);
  std::shared_ptr<std::vector<std::pair<std::uint32_t, std::uint32_t>>> sizes =
      std::make_shared<std::vector<std::pair<std::uint32_t, std::uint32_t>>>();
  std::thread thread;

  explicit Threads(VcamSize start = {1280, 720}) {
    // Set before the thread starts, since the loop reads these settings from then on.
    video->vcam_size = start;
    video->preview_enabled = false;
    // The callback gets its own shared pointers instead of this object's address. The size list
    // has no lock of its own and borrows the camera log's mutex.
    auto sizes_seen = sizes;
    auto l = log;
    thread = std::thread(video_decode_loop, video, std::move(queue.second), PreviewSink{},
                         VcamSink{[sizes_seen, l](std::uint32_t w, std::uint32_t h) {
                           std::lock_guard lock(l->mutex);
                           sizes_seen->emplace_back(w, h);
                         }},
                         testing::recording_opener(log));
  }
  ~Threads() {
    // A test that has already joined leaves nothing to do here. Otherwise the thread must be
    // joined, because destroying a joinable std::thread ends the process.
    if (thread.joinable()) {
      (void)queue.first.try_send(VideoMsg::stop());
      thread.join();
    }
  }
};

TEST(VideoThreads, DecodedFramesReachTheCameraUnchangedAndInOrder) {
  MEROVANE_NEED_STREAM(s, 1280, 720, 12, "baseline", 6);
  Threads t;
  ASSERT_EQ(t.queue.first.send_timeout(VideoMsg::config(s->split.config), std::chrono::seconds(5)),
            SendStatus::Sent);
  for (std::size_t i = 0; i < s->split.units.size(); ++i) {
    const auto& u = s->split.units[i];
    ASSERT_EQ(t.queue.first.send_timeout(VideoMsg::sample(u.bytes, u.keyframe), std::chrono::seconds(5)),
              SendStatus::Sent);
    // One at a time, so that none is replaced before the output takes it.
    ASSERT_TRUE(t.log->wait_for([&](CameraLog&) { return t.video->frames.load() == i + 1; }))
        << "frame " << i << " never reached the camera";
  }
  ASSERT_EQ(t.queue.first.try_send(VideoMsg::stop()), SendStatus::Sent);
  t.thread.join();

  const Frame placeholder = placeholder_frame(1280, 720);
  std::size_t next = 0;
  // The join above ended the writing, so the log is read without its mutex. `next` moves only when
  // a write equals the frame due next; a changed, repeated or misplaced frame falls to the other
  // branch and fails unless it is the placeholder. The count after the loop shows that none is
  // missing.
  for (const auto& w : t.log->writes) {
    if (next < s->reference.size() && w.frame.data == s->reference[next].data) {
      ++next;
    } else {
      EXPECT_TRUE(w.frame.data == placeholder.data) << "a write that is neither placeholder nor frame " << next;
    }
  }
  EXPECT_EQ(next, s->reference.size());
  EXPECT_EQ(t.video->dropped.load(), 0u);
  EXPECT_EQ(t.video->out_width.load(), 1280u);
  EXPECT_EQ(t.video->out_height.load(), 720u);
  // One camera, opened at the start size, closed when the threads ended.
  EXPECT_EQ(t.log->opened, 1);
  EXPECT_EQ(t.log->closed, 1);
  EXPECT_EQ(*t.sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1280, 720}}));
  MutexLock lock(t.video->vcam_device_mutex);
  // The record still names the device although the camera is closed by now.
  EXPECT_EQ(t.video->vcam_device, "/dev/video10");
}

enum class Ending { Stop, SendersGone };

class VideoThreadsEnd : public ::testing::TestWithParam<Ending> {};

// While "video-out" waits for a frame, the end of "video" stops it too:
// "video" returns only after joining it, and the camera is closed by then.
TEST_P(VideoThreadsEnd, OutputThreadEndsWithTheDecodingThread) {
  Threads t;
  // No sample was sent, so these two writes are placeholders; they show that the output thread is
  // up and has its camera open.
  ASSERT_TRUE(t.log->wait_for([](CameraLog& l) { return l.writes.size() >= 2; }));
  if (GetParam() == Ending::Stop) {
    ASSERT_EQ(t.queue.first.try_send(VideoMsg::stop()), SendStatus::Sent);
  } else {
    // Replacing the only sender with an empty one leaves the receiver with no sender, which must
    // end the loop just as a stop message does.
    t.queue.first = VideoSender{};
  }
  t.thread.join();
  EXPECT_EQ(t.log->closed, 1);
  // Placeholder writes do not count as frames.
  EXPECT_EQ(t.video->frames.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Endings, VideoThreadsEnd,
                         ::testing::Values(Ending::Stop, Ending::SendersGone));

// There is no thread handle to join, so the end shows only from outside: the queue loses its
// receiver and the camera is closed. Both are waited for, each with a limit of 20 s, so a thread
// that never ends fails the test instead of hanging it.
TEST(VideoThreads, SpawnedThreadIsDetachedAndClosesTheQueueWhenStopped) {
  auto video = std::make_shared<VideoShared>();
  auto log = std::make_shared<CameraLog>();
  auto [tx, rx] = make_channel<VideoMsg>(kVideoQueueCapacity);
  ASSERT_TRUE(spawn_video_thread(video, std::move(rx), PreviewSink{}, VcamSink{},
                                 testing::recording_opener(log))
                  .ok());
  ASSERT_TRUE(log->wait_for([](CameraLog& l) { return !l.writes.empty(); }));
  ASSERT_EQ(tx.try_send(VideoMsg::stop()), SendStatus::Sent);
  // The queue's receiver goes with the thread.
  const auto deadline = mono_now() + std::chrono::seconds(20);
  while (tx.connected() && mono_now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(tx.connected());
  EXPECT_TRUE(log->wait_for([](CameraLog& l) { return l.closed == 1; }));
}

}  // namespace
}  // namespace merovane
