// The media session's microphone and speaker against a private PulseAudio:
// what the phone's stream configuration turns on is loaded, shown in the
// session record and streamed, and turned off again.
#include <gtest/gtest.h>

#include "server/server_fixture.h"
#include "testkit/sound_server.h"

namespace merovane::server_testing {
namespace {

class MediaAudioTest : public ServerFixture {
 protected:
  void SetUp() override {
    auto started = testkit::SoundServer::start();
    if (!started.ok()) GTEST_SKIP() << "no private sound server: " << started.error().message();
    sound = std::move(started).value();
    {
      std::lock_guard lock(core->settings_mutex);
      core->settings.mic_enabled = true;
      core->settings.speaker_enabled = true;
    }
    start_server();
  }

  std::size_t our_modules() const {
    std::size_t n = 0;
    for (const auto& line : sound->module_lines()) {
      if (line.find("merovane_mic") != std::string::npos || line.find("merovane_speaker") != std::string::npos) ++n;
    }
    return n;
  }

  std::unique_ptr<testkit::SoundServer> sound;
};

TEST_F(MediaAudioTest, StreamConfigOpensAndReleasesMicrophoneAndSpeaker) {
  PhoneSim sim = connect_phone();
  auto reply = sim.handshake({});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->json().find("speaker")->as_bool(), true) << reply->text();

  ASSERT_TRUE(sim.send(PacketKind::StreamConfig,
                       R"({"mic":{"enabled":true,"rate":48000,"channels":1},"speaker":{"enabled":true}})")
                  .ok());
  barrier(sim);
  {
    std::lock_guard lock(core->session_mutex);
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

  ASSERT_TRUE(sim.send(PacketKind::StreamConfig, R"({"mic":{"enabled":false}})").ok());
  barrier(sim);
  {
    std::lock_guard lock(core->session_mutex);
    EXPECT_EQ(core->session->mic_device, std::nullopt);
    EXPECT_EQ(core->session->speaker_device, std::nullopt);
  }
  EXPECT_EQ(our_modules(), 0u);
  ASSERT_TRUE(sim.send(PacketKind::Bye).ok());
  EXPECT_TRUE(sim.closed_within(2s));
}

TEST_F(MediaAudioTest, SessionEndReleasesWhatItOpened) {
  PhoneSim sim = media_phone();
  ASSERT_TRUE(sim.send(PacketKind::StreamConfig, R"({"mic":{"enabled":true},"speaker":{"enabled":true}})").ok());
  barrier(sim);
  EXPECT_EQ(our_modules(), 2u);
  sim.close();  // the phone vanishes without a Bye
  ASSERT_TRUE(session_cleared());
  EXPECT_EQ(our_modules(), 0u);
}

}  // namespace
}  // namespace merovane::server_testing
