// The media session's microphone and speaker against a private PulseAudio:
// what the phone's stream configuration turns on is loaded, shown in the
// session record and streamed, and turned off again.
#include <gtest/gtest.h>

#include <csignal>

#include "base/mutex.h"
#include "server/server_fixture.h"
#include "testkit/sound_server.h"
#include "testkit/sound_server_param.h"

namespace merovane::server_testing {
namespace {

// Runs each test once per kind of sound server. The private server has to be up and both audio
// settings switched on before the merovane server starts and a phone can connect.
class MediaAudioTest : public ServerFixture, public testing::WithParamInterface<testkit::SoundServerKind> {
 protected:
  void SetUp() override {
    // As in the program: a FIFO whose reader went away gives EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    auto started = testkit::SoundServer::start(GetParam());
    // A machine without this kind of sound server skips the test and gives the reason. The skip
    // returns before sound is assigned.
    if (!started.ok()) GTEST_SKIP() << "no private " << kind_name(GetParam()) << ": " << started.error().message();
    sound = std::move(started).value();
    {
      MutexLock lock(core->settings_mutex);
      core->settings.mic_enabled = true;
      core->settings.speaker_enabled = true;
    }
    start_server();
  }

  // Counts the loaded modules whose line names one of the program's two devices, so modules the
  // sound server loads for itself do not matter. Microphone and speaker together give 2.
  std::size_t our_modules() const {
    std::size_t n = 0;
    for (const auto& line : sound->module_lines()) {
      if (line.find("merovane_mic") != std::string::npos || line.find("merovane_speaker") != std::string::npos) ++n;
    }
    return n;
  }

  std::unique_ptr<testkit::SoundServer> sound;
};

TEST_P(MediaAudioTest, StreamConfigOpensAndReleasesMicrophoneAndSpeaker) {
  PhoneSim sim = connect_phone();
  auto reply = sim.handshake({});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->json().find("speaker")->as_bool(), true) << reply->text();

  ASSERT_TRUE(sim.send(PacketKind::StreamConfig,
                       R"({"mic":{"enabled":true,"rate":48000,"channels":1},"speaker":{"enabled":true}})")
                  .ok());
  // Sending returns before the server has acted on the packet. The barrier lets it catch up, so
  // the record and the module list below reflect this configuration.
  barrier(sim);
  {
    MutexLock lock(core->session_mutex);
    ASSERT_TRUE(core->session);
    EXPECT_EQ(core->session->mic_device.value_or(""), "Merovane Virtual Mic");
    EXPECT_EQ(core->session->mic_error, std::nullopt);
    EXPECT_EQ(core->session->speaker_device.value_or(""), "Merovane Phone Speaker");
    EXPECT_EQ(core->session->speaker_error, std::nullopt);
  }
  EXPECT_EQ(our_modules(), 2u);
  ASSERT_TRUE(sim.send(PacketKind::MicAudio, std::string(960, '\x01')).ok());

  auto speaker = sim.read_kind(PacketKind::SpeakerAudio, 5s);
  ASSERT_TRUE(speaker.ok()) << speaker.error().message();
  EXPECT_EQ(speaker->payload.size(), 1920u);

  // The speaker is not mentioned here, and an absent section means its defaults, with enabled
  // false. The one message therefore closes both devices, which the checks below confirm.
  ASSERT_TRUE(sim.send(PacketKind::StreamConfig, R"({"mic":{"enabled":false}})").ok());
  barrier(sim);
  {
    MutexLock lock(core->session_mutex);
    EXPECT_EQ(core->session->mic_device, std::nullopt);
    EXPECT_EQ(core->session->speaker_device, std::nullopt);
  }
  EXPECT_EQ(our_modules(), 0u);
  ASSERT_TRUE(sim.send(PacketKind::Bye).ok());
  EXPECT_TRUE(sim.closed_within(2s));
}

TEST_P(MediaAudioTest, SessionEndReleasesWhatItOpened) {
  PhoneSim sim = media_phone();
  ASSERT_TRUE(sim.send(PacketKind::StreamConfig, R"({"mic":{"enabled":true},"speaker":{"enabled":true}})").ok());
  barrier(sim);
  EXPECT_EQ(our_modules(), 2u);
  // Ends the session through the lost connection and not through a Bye, so releasing the devices
  // must not depend on a polite end.
  sim.close();  // the phone vanishes without a Bye
  ASSERT_TRUE(session_cleared());
  EXPECT_EQ(our_modules(), 0u);
}

// The sound server dies while the phone streams: the session goes on, each
// device shows why it stopped (logged once, not once per packet), and the
// next stream configuration tries again.
TEST_P(MediaAudioTest, SoundServerGoneMidSessionIsShownOnceAndRetried) {
  PhoneSim sim = media_phone();
  ASSERT_TRUE(sim.send(PacketKind::StreamConfig, R"({"mic":{"enabled":true},"speaker":{"enabled":true}})").ok());
  barrier(sim);
  sound->kill_now();

  // Both errors are needed because the two devices notice the loss separately: the microphone when
  // it writes to its FIFO, the speaker when its capture process ends. The lock is held only for
  // the look, so the server threads can update the record between calls.
  auto shown = [&] {
    MutexLock lock(core->session_mutex);
    return core->session && core->session->mic_error && core->session->speaker_error;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // A broken FIFO shows only when something is written to it, so the loop keeps sending microphone
  // audio until both errors appear or ten seconds have passed.
  while (!shown() && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(sim.send(PacketKind::MicAudio, std::string(960, '\x01')).ok());
    barrier(sim);
  }
  // By now the microphone has failed. A warning per packet would show up as a hundred more lines
  // in the count below.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(sim.send(PacketKind::MicAudio, std::string(960, '\x01')).ok());
  barrier(sim);
  {
    MutexLock lock(core->session_mutex);
    ASSERT_TRUE(core->session);
    EXPECT_EQ(core->session->mic_device, std::nullopt);
    // This error can be reported only because SetUp ignores SIGPIPE. With the default action the
    // write would end the whole test process.
    EXPECT_EQ(core->session->mic_error.value_or(""), "mic fifo: " + errno_text(EPIPE));
    EXPECT_EQ(core->session->speaker_device, std::nullopt);
    EXPECT_TRUE(core->session->speaker_error.value_or("").starts_with("speaker capture: parec ended"))
        << core->session->speaker_error.value_or("");
  }
  std::size_t warnings = 0;
  // Each comparison adds 0 or 1, so the sum is the number of matching lines.
  for (const auto& line : recorder->log_lines()) warnings += line.find("mic fifo: ") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
  // The pages learn it from a session event.
  bool event_shows_it = false;
  // An event for the end of a session has no info, so that is tested before the fields are read.
  for (const auto& e : recorder->all<ui_event::Session>()) {
    event_shows_it = event_shows_it || (e.info && e.info->mic_error && !e.info->mic_device);
  }
  EXPECT_TRUE(event_shows_it);

  // No server now: the retry fails with the tool's own words.
  ASSERT_TRUE(sim.send(PacketKind::StreamConfig, R"({"mic":{"enabled":true},"speaker":{"enabled":true}})").ok());
  barrier(sim);
  {
    // The messages have changed from the broken FIFO and the ended capture to the failed module
    // loads, which shows that the new configuration made a fresh attempt.
    MutexLock lock(core->session_mutex);
    EXPECT_TRUE(core->session->mic_error.value_or("").starts_with("pactl load-module module-pipe-source"))
        << core->session->mic_error.value_or("");
    EXPECT_TRUE(core->session->speaker_error.value_or("").starts_with("pactl load-module module-null-sink"))
        << core->session->speaker_error.value_or("");
  }
  ASSERT_TRUE(sim.send(PacketKind::Bye).ok());
  EXPECT_TRUE(sim.closed_within(5s));
}

// A TEST_P suite runs only for the parameters it is instantiated with; this line supplies the
// kinds of sound server.
MEROVANE_ON_BOTH_SERVERS(MediaAudioTest);

}  // namespace
}  // namespace merovane::server_testing
