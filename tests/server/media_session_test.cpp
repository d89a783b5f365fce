// The media session and its timer, driven by a simulated phone over real TCP
// on loopback, with the real server, writer and timer threads.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/mutex.h"
#include "server/media_session.h"
#include "server/server_fixture.h"
#include "video/test_streams.h"
#include "video/video_decode.h"

namespace merovane::server_testing {
namespace {

// Gives the tests a view from both sides: the phone's through PhoneSim, and the server's through
// core, the recorder and the receiving end of the video queue. Nothing decodes here, so queued
// messages stay until a test takes them.
class MediaSessionTest : public ServerFixture {
 protected:
  void SetUp() override { start_server(); }

  // Returns a copy made under the lock, so a test can examine it while the server threads go on
  // changing the original. A copy held across a later packet is out of date and must be fetched
  // again.
  std::optional<SessionInfo> session() {
    MutexLock lock(core->session_mutex);
    return core->session;
  }

  // The newest session event's record (none for an end).
  std::optional<SessionInfo> last_session_event() {
    // No event at all and an event for an ended session both give an empty result. A test that
    // must tell them apart has to wait for an event first.
    auto all = recorder->all<ui_event::Session>();
    return all.empty() ? std::nullopt : all.back().info;
  }

  // Takes what is queued at this moment and does not wait for more. Call barrier() first when
  // frames have just been sent.
  std::vector<VideoMsg> drain_video() {
    std::vector<VideoMsg> out;
    while (auto m = video_rx.try_recv()) out.push_back(std::move(*m));
    return out;
  }

  // The one-byte payload is only a tag by which a test recognises the frame later. Whether it
  // counts as a keyframe is decided by the packet flag, not by the content.
  void send_frame(PhoneSim& sim, bool keyframe, std::uint8_t tag) {
    const std::uint8_t payload[] = {tag};
    ASSERT_TRUE(sim.send(static_cast<std::uint8_t>(PacketKind::VideoFrame), payload,
                         keyframe ? PacketFlags::Keyframe : std::uint8_t{0})
                    .ok());
  }
};

TEST_F(MediaSessionTest, AcceptPublishesTheSessionAndByeClearsIt) {
  HelloFields hello;
  hello.device_id = "phone-7";
  // The empty name is deliberate: the published record must show "Phone" in its place.
  hello.device_name = "";
  hello.model = "Model X";
  PhoneSim sim = connect_phone();
  auto reply = sim.handshake(hello);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->kind, static_cast<std::uint8_t>(PacketKind::HelloReply));
  EXPECT_EQ(reply->flags, 0);
  // Both clock comparisons in this test allow five seconds: 5e6 for microseconds here, 5000 for
  // milliseconds further down.
  EXPECT_NEAR(static_cast<double>(reply->timestamp), static_cast<double>(now_us()), 5e6);
  EXPECT_EQ(reply->text(),
            R"({"ok":true,"os":"linux","pc_id":"pc-test-id","pc_name":"Test PC","proto":1,"speaker":false,"transfer":true})");

  ASSERT_TRUE(recorder->wait_for([](Recorder& r) { return !r.events.empty(); }));
  auto published = last_session_event();
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->device_id, "phone-7");
  EXPECT_EQ(published->device_name, "Phone");
  EXPECT_EQ(published->model, "Model X");
  EXPECT_EQ(published->address, "127.0.0.1");
  EXPECT_NEAR(static_cast<double>(published->since_ms), static_cast<double>(now_ms()), 5000.0);
  EXPECT_FALSE(published->config.has_value());
  EXPECT_TRUE(core->media_busy.load());
  // While the session lasts, send_to_session reports true and the packet reaches the phone. After
  // the Bye the same call must report false.
  EXPECT_TRUE(send_to_session(*core, Packet::make(PacketKind::Control, {'{', '}'})));
  auto control = sim.read_kind(PacketKind::Control);
  ASSERT_TRUE(control.ok());
  EXPECT_EQ(control->text(), "{}");

  // Empties the queue first, so the Reset found at the end can only come from the end of the
  // session.
  drain_video();
  ASSERT_TRUE(sim.send(PacketKind::Bye, "anything").ok());
  EXPECT_TRUE(sim.closed_within(2s));
  ASSERT_TRUE(session_cleared());
  EXPECT_FALSE(session().has_value());
  EXPECT_FALSE(last_session_event().has_value());
  EXPECT_FALSE(send_to_session(*core, Packet::make(PacketKind::Control, {})));
  const auto video = drain_video();
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(video.back().kind, VideoMsg::Kind::Reset);
  EXPECT_TRUE(recorder->log_lines().empty()) << "a Bye is a normal end";
}

TEST_F(MediaSessionTest, PingIsAnsweredAndPongMeasuresLatency) {
  PhoneSim sim = media_phone();
  // Three bytes instead of the usual eight: a Ping is answered with its own payload, whatever the
  // length.
  const std::uint8_t odd[] = {1, 2, 3};
  ASSERT_TRUE(sim.send(static_cast<std::uint8_t>(PacketKind::Ping), odd).ok());
  auto pong = sim.read_kind(PacketKind::Pong);
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(pong->payload, std::vector<std::uint8_t>(odd, odd + 3));

  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    bool changes;
    // Matters only when changes is true. There 0 means that the latency must be exactly 0; another
    // value is an upper bound in microseconds.
    std::uint64_t at_most;
  } cases[] = {
      {"7 bytes", std::vector<std::uint8_t>(7, 0), false, 0},
      {"9 bytes", std::vector<std::uint8_t>(9, 0), false, 0},
      {"a time 40 ms ago", testkit::be64_bytes(now_us() - 40000), true, 10'000'000},
      {"a time in the future", testkit::be64_bytes(now_us() + 60'000'000), true, 0},
  };
  // A recognisable start value: the pongs of 7 and 9 bytes must leave it at 12345. The pong from
  // 40 ms ago must then give at least 40000. The one from a minute ahead must give 0, where a
  // plain unsigned subtraction would wrap to a huge number.
  core->latency_us.store(12345);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = core->latency_us.load();
    ASSERT_TRUE(sim.send(static_cast<std::uint8_t>(PacketKind::Pong), c.payload).ok());
    barrier(sim);
    const std::uint64_t after = core->latency_us.load();
    if (!c.changes) {
      EXPECT_EQ(after, before);
    } else if (c.at_most == 0) {
      EXPECT_EQ(after, 0u);
    } else {
      EXPECT_GE(after, 40000u);
      EXPECT_LE(after, c.at_most);
    }
  }
}

TEST_F(MediaSessionTest, TimerPingsThePhoneWithItsClock) {
  PhoneSim sim = media_phone();
  auto ping = sim.read_kind(PacketKind::Ping, 4s);
  ASSERT_TRUE(ping.ok()) << ping.error().message();
  ASSERT_EQ(ping->payload.size(), 8u);
  // The payload is the sending time as eight big-endian bytes, equal to the packet's timestamp. A
  // phone that echoes it in a Pong lets the server work out the latency as in the test above.
  EXPECT_EQ(testkit::be64_value(ping->payload), ping->timestamp);
  EXPECT_NEAR(static_cast<double>(ping->timestamp), static_cast<double>(now_us()), 5e6);
}

TEST_F(MediaSessionTest, KeyframeGatingAgainstTheVideoQueue) {
  PhoneSim sim = media_phone();
  // The counts below assume an empty queue. Anything left over from the accept would make the
  // first drop come earlier.
  drain_video();
  // The checks use differences from this value, so they do not depend on what the counter held
  // before.
  const std::uint64_t dropped0 = core->video->dropped.load();
  // Four frames fill the queue to 4; the fifth non-keyframe is dropped and
  // starts the wait, the sixth is only counted.
  for (std::uint8_t i = 0; i < 6; ++i) send_frame(sim, false, i);
  // Read before the barrier, which would skip it.
  auto request = sim.read_kind(PacketKind::Control);
  ASSERT_TRUE(request.ok()) << request.error().message();
  EXPECT_EQ(request->text(), R"({"cmd":"request_keyframe"})");
  barrier(sim);
  EXPECT_EQ(video_rx.len(), 4u);
  EXPECT_EQ(core->video->dropped.load() - dropped0, 2u);
  // The flag was raised once by the fifth frame and lowered when the request went out. The sixth
  // frame, dropped during the wait, must not raise it again.
  EXPECT_FALSE(core->video->need_keyframe.load()) << "raised again while waiting";

  // A keyframe goes in although the queue holds more than 3 and ends the wait.
  send_frame(sim, true, 100);
  send_frame(sim, false, 101);
  barrier(sim);
  // 4 frames plus keyframe 100 make 5. Frame 101 finds more than 3 queued, is dropped and starts a
  // new wait.
  EXPECT_EQ(video_rx.len(), 5u);
  EXPECT_EQ(core->video->dropped.load() - dropped0, 3u);  // 101: above 3 again

  // A full queue drops even a keyframe; a CodecConfig that cannot be queued
  // within 200 ms still ends the wait.
  for (std::uint8_t i = 0; i < 8; ++i) send_frame(sim, true, i);
  barrier(sim);
  EXPECT_EQ(video_rx.len(), kVideoQueueCapacity);
  // Of the eight keyframes one was dropped, so seven joined the five already queued. The first of
  // them also ended the wait that 101 had started.
  EXPECT_EQ(core->video->dropped.load() - dropped0, 4u);
  const auto t0 = mono_now();
  ASSERT_TRUE(sim.send(PacketKind::CodecConfig, "sps").ok());
  barrier(sim);
  // Nobody empties the queue, so the session spends the full 200 ms trying to queue the
  // configuration before it gets to the barrier. A shorter time would mean that it gave up at
  // once.
  EXPECT_GE(mono_now() - t0, 200ms);
  auto video = drain_video();
  // The size is unchanged, so the configuration was not queued. Index 4 is keyframe 100, right
  // behind the first four frames.
  ASSERT_EQ(video.size(), kVideoQueueCapacity);
  EXPECT_EQ(video[4].data, std::vector<std::uint8_t>{100});
  EXPECT_TRUE(video[4].keyframe);
  send_frame(sim, false, 200);  // not waiting any more: queued
  barrier(sim);
  video = drain_video();
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0].kind, VideoMsg::Kind::Sample);
  EXPECT_EQ(video[0].data, std::vector<std::uint8_t>{200});
}

// A burst congests the video queue, so P-frames are dropped until a keyframe
// comes. Once the decoder has caught up, the phone's next keyframe and the
// P-frames after it, with no new codec configuration in between, must reach
// the decoder: a wait that a queued keyframe fails to end drops every P-frame
// until the next configuration, which a phone sends only when it restarts
// its encoder.
TEST_F(MediaSessionTest, KeyframeAfterCongestionResumesDecodingWithoutNewConfig) {
  MEROVANE_NEED_STREAM(s, 320, 240, 40, "baseline", 15);
  const auto& units = s->split.units;
  // The numbers below depend on where the keyframes lie, so the test first makes sure that 15 is
  // the only one among units 1 to 18.
  for (std::size_t i = 1; i < 19; ++i) ASSERT_EQ(units[i].keyframe, i == 15) << "unit " << i;
  PhoneSim sim = media_phone();
  drain_video();
  auto slot = std::make_shared<FrameSlot>();
  auto [control, control_rx] = make_channel<OutputControl>(0);
  // The decoder is driven from the test's own thread. The queue therefore empties only when
  // decode_queued is called, which makes the congestion exact instead of a matter of timing.
  VideoDecoding decoding(core->video, slot, control);
  // The decoding thread's share: everything queued so far, and the pictures
  // that came out of it.
  const auto decode_queued = [&] {
    std::vector<Frame> out;
    for (auto& m : drain_video()) {
      decoding.handle(std::move(m));
      // Looks for a picture after every message, so each one is collected before the next message
      // is handled.
      if (auto f = slot->take(mono_now())) out.push_back(std::move(*f));
    }
    return out;
  };
  // got[k] must equal reference picture first + k byte for byte. Matching the number of pictures
  // alone would not reveal a P-frame decoded against the wrong predecessor.
  const auto expect_reference = [&](const std::vector<Frame>& got, std::size_t first, std::size_t n) {
    ASSERT_EQ(got.size(), n);
    for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(got[k].data, s->reference[first + k].data) << "frame " << first + k;
  };

  const auto send_unit = [&](std::size_t i) {
    ASSERT_TRUE(sim.send(static_cast<std::uint8_t>(PacketKind::VideoFrame), units[i].bytes,
                         units[i].keyframe ? PacketFlags::Keyframe : std::uint8_t{0})
                    .ok());
  };

  const std::uint64_t dropped0 = core->video->dropped.load();
  ASSERT_TRUE(sim.send(static_cast<std::uint8_t>(PacketKind::CodecConfig), s->split.config).ok());
  for (std::size_t i = 0; i < 15; ++i) send_unit(i);
  barrier(sim);
  // The configuration and frames 0 to 2 fill the queue to 4; 3 to 14 wait.
  expect_reference(decode_queued(), 0, 3);
  // Frame 3 is the first to find four messages queued, and it starts the wait. Frames 3 to 14 are
  // lost, which makes 12.
  EXPECT_EQ(core->video->dropped.load() - dropped0, 12u);

  // The queue is empty again. Keyframe 15 ends the wait, and frames 16, 17 and 18 find 1, 2 and 3
  // messages queued, which is still within the limit. A further frame would find 4 and be dropped,
  // so the run stops at 18.
  for (std::size_t i = 15; i < 19; ++i) send_unit(i);
  barrier(sim);
  expect_reference(decode_queued(), 15, 4);
  EXPECT_EQ(core->video->dropped.load() - dropped0, 12u);
}

TEST_F(MediaSessionTest, TwoKeyframeNeedsWithinHalfASecondGiveOneRequest) {
  PhoneSim sim = media_phone();
  std::atomic<bool>& need = core->video->need_keyframe;
  // Waits until the timer has lowered the flag, for at most two seconds, and tells whether it did.
  const auto consumed = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (need.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return !need.load();
  };
  // Raised again as soon as the timer took the first one: one tick apart.
  need.store(true);
  ASSERT_TRUE(consumed());
  // The second need is taken by the timer like the first, but it comes too soon after the request
  // to cause another one.
  need.store(true);
  ASSERT_TRUE(consumed());
  // Counting stops after 700 ms without a Control packet. That is longer than the half second
  // between requests, so a second request that was merely postponed would still be counted.
  int requests = 0;
  while (sim.read_kind(PacketKind::Control, 700ms).ok()) ++requests;
  EXPECT_EQ(requests, 1);
}

TEST_F(MediaSessionTest, ClosedVideoQueueEndsTheSession) {
  PhoneSim sim = media_phone();
  // Closing the receiving end has the same effect on the session as a video thread that has ended:
  // the next frame cannot be handed over.
  video_rx.close();
  send_frame(sim, true, 1);
  EXPECT_TRUE(sim.closed_within(2s));
  ASSERT_TRUE(session_cleared());
  ASSERT_TRUE(recorder->wait_for([](Recorder& r) { return !r.logs.empty(); }));
  const auto line = recorder->log_lines().front();
  EXPECT_EQ(line, "merovane_lib::server " + peer_prefix(sim) + "video thread gone");
}

TEST_F(MediaSessionTest, StreamConfigUpdatesVideoStateAndTheRecord) {
  PhoneSim sim = media_phone();
  // Rotation 450 wraps to 90, and facing must match "screen" exactly, so "Screen" is no screen
  // share. A negative rotation makes the whole configuration unreadable: the defaults apply, the
  // valid "screen" beside it is lost, and video counts as disabled, which resets the decoder. Text
  // that is not JSON ends the same way.
  struct Case {
    const char* payload;
    std::uint32_t rotation;
    bool screen;
    bool reset;  // the decoder is reset (video disabled)
  } cases[] = {
      {R"({"video":{"enabled":true,"rotation":450,"facing":"screen","codec":"h264"}})", 90, true, false},
      {R"({"video":{"enabled":true,"rotation":270,"facing":"Screen"}})", 270, false, false},
      {R"({"video":{"enabled":true,"rotation":-90,"facing":"screen"}})", 0, false, true},
      {"not json", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Removes what the previous case queued, so a Reset at the back belongs to this payload.
    drain_video();
    const std::size_t events = recorder->count<ui_event::Session>();
    ASSERT_TRUE(sim.send(PacketKind::StreamConfig, c.payload).ok());
    barrier(sim);
    EXPECT_EQ(core->video->phone_rotation.load(), c.rotation);
    EXPECT_EQ(core->video->screen_share.load(), c.screen);
    const auto video = drain_video();
    EXPECT_EQ(!video.empty() && video.back().kind == VideoMsg::Kind::Reset, c.reset);
    // Exactly one event per configuration, even for an unreadable one, because that changes the
    // record to the defaults.
    EXPECT_EQ(recorder->count<ui_event::Session>(), events + 1);
    auto info = session();
    ASSERT_TRUE(info && info->config);
    if (c.reset) {
      EXPECT_EQ(*info->config, StreamConfig{});
    }
    EXPECT_EQ(last_session_event()->config, info->config);
  }
}

TEST_F(MediaSessionTest, MicrophoneFailureIsShownAndClearedWhenNotWanted) {
  testkit::TempDir empty_bin;
  testkit::ScopedEnv path{"PATH", empty_bin.str()};  // no sound-server tools
  {
    // With both settings on, a missing device can only be due to the missing tools and not to a
    // switched-off setting.
    MutexLock lock(core->settings_mutex);
    core->settings.mic_enabled = true;
    core->settings.speaker_enabled = true;
  }
  PhoneSim sim = media_phone();
  ASSERT_TRUE(sim.send(PacketKind::StreamConfig, R"({"mic":{"enabled":true},"speaker":{"enabled":true}})").ok());
  barrier(sim);
  auto info = session();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->mic_device);
  ASSERT_TRUE(info->mic_error);
  EXPECT_NE(info->mic_error->find("pactl not found"), std::string::npos) << *info->mic_error;
  EXPECT_FALSE(info->speaker_device);
  ASSERT_TRUE(info->speaker_error);

  // Microphone audio is counted whether or not a microphone is open.
  const std::uint64_t bytes0 = core->audio_bytes.load();
  ASSERT_TRUE(sim.send(PacketKind::MicAudio, std::string(960, '\0')).ok());
  // Turning the microphone off clears its error, since it is no longer wanted. The speaker section
  // is absent and so disabled, which clears the speaker's error too.
  ASSERT_TRUE(sim.send(PacketKind::StreamConfig, R"({"mic":{"enabled":false}})").ok());
  barrier(sim);
  EXPECT_EQ(core->audio_bytes.load() - bytes0, 960u);
  info = session();
  EXPECT_FALSE(info->mic_error);
  EXPECT_FALSE(info->speaker_error);
}

TEST_F(MediaSessionTest, PhoneStatusIsStoredAndReported) {
  PhoneSim sim = media_phone();
  ASSERT_TRUE(sim.send(PacketKind::PhoneStatus, R"({"battery":57,"torch":true})").ok());
  ASSERT_TRUE(sim.send(PacketKind::PhoneStatus, "{broken").ok());
  barrier(sim);
  // Checked after both packets: the broken status produced no event and did not replace the stored
  // one, and the session survived it.
  const auto statuses = recorder->all<ui_event::PhoneStatus>();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(json::to_string(statuses[0].status), R"({"battery":57,"torch":true})");
  EXPECT_EQ(session()->phone_status, statuses[0].status);
}

TEST_F(MediaSessionTest, DisconnectRequestSaysGoodbye) {
  PhoneSim sim = media_phone();
  // Makes sure that the session is up and handling packets before the request is made. A request
  // made without a session is dropped, as the next test shows.
  barrier(sim);
  core->close_requested.store(true);
  auto bye = sim.read_kind(PacketKind::Bye, 2s);
  ASSERT_TRUE(bye.ok()) << bye.error().message();
  EXPECT_EQ(bye->text(), "closed on PC");
  EXPECT_TRUE(sim.closed_within(2s));
  EXPECT_TRUE(session_cleared());
  // The request is used up when it is carried out; left standing, it could hit the next phone.
  EXPECT_FALSE(core->close_requested.load());
}

TEST_F(MediaSessionTest, DisconnectAskedWithoutASessionIsForgotten) {
  // Set before any phone connects, so it has no session to apply to.
  core->close_requested.store(true);
  PhoneSim sim = media_phone();
  // Running into the time limit is the wanted result here: for half a second no Bye arrives.
  auto bye = sim.read_kind(PacketKind::Bye, 500ms);
  EXPECT_FALSE(bye.ok()) << "the new phone got a Bye";
}

// On the core's clock, moved by the test; the program's own test waits it
// out in real time.
TEST_F(MediaSessionTest, SilentPhoneIsDisconnectedAfterEightSeconds) {
  start_server_on_fake_clock();
  PhoneSim sim = media_phone();
  // Pings keep it alive for a while: any packet counts as activity.
  for (int i = 0; i < 5; ++i) {
    clock.advance(7s);
    barrier(sim);
  }
  // The timer looks every 100 ms of real time: 300 ms is three looks.
  clock.advance(7900ms);
  EXPECT_FALSE(sim.closed_within(300ms)) << "closed after 7.9 s of silence";
  clock.advance(200ms);
  EXPECT_TRUE(sim.closed_within(2s)) << "open after 8.1 s of silence";
  EXPECT_TRUE(session_cleared());
}

// A phone coming back while its old session still waits out the silence is
// turned away until that session has ended.
TEST_F(MediaSessionTest, ReconnectIsBusyUntilTheOldSessionEnds) {
  PhoneSim old = media_phone();
  PhoneSim again = connect_phone();
  auto reply = again.handshake({});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->text(), R"({"ok":false,"reason":"busy"})");
  old.close();
  // The place becomes free only when the old session has ended on the server, not when the phone
  // closes its socket. Connecting earlier could bring "busy" again.
  ASSERT_TRUE(session_cleared());
  PhoneSim third = media_phone();
  // Shows that the third phone has a working session and not just an accepted handshake.
  barrier(third);
}

}  // namespace
}  // namespace merovane::server_testing
