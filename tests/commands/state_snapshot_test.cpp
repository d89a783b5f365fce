/*
 * Checks the JSON that get_state and get_stats return, and the locks held while the state snapshot
 * is made. Tests fill the fixture's core, release any lock they took and then ask for the answer,
 * since the snapshot takes locks itself. Many comparisons use the raw text, because key order and
 * escaping are part of what is tested. One test stops the snapshot halfway with a substitute sound
 * tool and probes the locks from outside.
 */
#include "lib/commands/state_snapshot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "base/mutex.h"
#include "command_fixture.h"

namespace merovane::testing_commands {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.members()) out.push_back(k);
  return out;
}

class Snapshot : public CoreFixture {};

TEST_F(Snapshot, KeysKeepDeclarationOrderAndTheBoundPortIsShown) {
  {
    MutexLock lock(core->settings_mutex);
    // Differs from core->port, 47999: the answer shows 47999 at the top and in the pairing link,
    // and 50000 inside settings.
    core->settings.port = 50000;  // changed while running: not bound yet
  }
  const auto text = call("get_state");
  const auto v = parse_answer(text);
  EXPECT_EQ(keys(v), (std::vector<std::string>{"version", "site_url", "os", "pc_name", "port", "pin", "ips", "qr_svg",
                                               "qr_payload", "session", "settings", "vcam", "vcam_device",
                                               "vcam_error", "audio"}));
  EXPECT_EQ(keys(*v.find("settings")),
            (std::vector<std::string>{"port", "pc_name", "rotation", "mirror", "flip", "auto_rotate", "vcam_enabled",
                                      "mic_enabled", "speaker_enabled", "speaker_mirror", "vcam_width", "vcam_height",
                                      "preview_enabled", "remember_devices", "trusted", "onboarding_done", "language",
                                      "receive_dir"}));
  EXPECT_EQ(keys(*v.find("vcam")), (std::vector<std::string>{"ready", "detail", "fix"}));
  EXPECT_EQ(keys(*v.find("audio")),
            (std::vector<std::string>{"mic_ready", "mic_detail", "mic_fix", "speaker_ready", "speaker_detail"}));
  EXPECT_TRUE(text.starts_with(R"({"version":"1.2.1","site_url":"https://)")) << text.substr(0, 60);
  EXPECT_NE(text.find(R"("os":"linux","pc_name":"Desk","port":47999,"pin":"123456","ips":[)"), std::string::npos);
  EXPECT_NE(text.find(R"("session":null,"settings":{"port":50000,)"), std::string::npos);
  EXPECT_NE(text.find(R"("vcam_device":null,"vcam_error":null,"audio":{)"), std::string::npos);
  EXPECT_NE(v.find("qr_payload")->as_string().find("&p=47999&k=123456&n=Desk"), std::string::npos);
  EXPECT_NE(v.find("qr_svg")->as_string().find("<svg"), std::string::npos);
}

TEST_F(Snapshot, TextsAreEscapedOnlyWhereJsonMust) {
  {
    MutexLock lock(core->settings_mutex);
    core->settings.pc_name = "Rafi's \"PC\" কম্পিউটার";
  }
  {
    MutexLock lock(core->video->vcam_device_mutex);
    core->video->vcam_device = "/dev/video10";
  }
  const auto text = call("get_state");
  const std::string name = R"("Rafi's \"PC\" কম্পিউটার")";
  // The name occurs twice: at the top, followed by the port, and inside settings, after the
  // default port 47321. Quotes get a backslash; the apostrophe and the Bengali letters stay as
  // they are.
  EXPECT_NE(text.find(R"("pc_name":)" + name + R"(,"port")"), std::string::npos);
  EXPECT_NE(text.find(R"("port":47321,"pc_name":)" + name), std::string::npos);
  EXPECT_NE(text.find(R"("vcam_device":"/dev/video10")"), std::string::npos);
}

TEST_F(Snapshot, ASessionIsCopiedWhole) {
  SessionInfo info;
  info.device_id = "p1";
  info.device_name = "Pixel";
  info.address = "127.0.0.1";
  info.since_ms = 5;
  {
    MutexLock lock(core->session_mutex);
    core->session = info;
  }
  // Compared as text: the record's own key order must survive.
  EXPECT_NE(call("get_state").find(R"("session":)" + json::to_string(to_json(info)) + R"(,"settings":)"),
            std::string::npos);
}

TEST_F(Snapshot, StatusChecksRunUnderTheSessionAndDeviceLocksButNoSettingsPortOrPinLock) {
  // A sound-server tool that waits for the test while the snapshot runs it.
  const auto bin = root.path() / "bin";
  fs::create_directories(bin);
  const auto started = root.path() / "started";
  const auto release = root.path() / "release";
  // The script creates `started` on entry, then polls for `release` up to 1000 times 10 ms, so it
  // ends by itself if the test gives up. Its exit status is 0, which mic_ready below depends on.
  ASSERT_TRUE(write_file((bin / "pactl").string(),
                         "#!/bin/sh\n: > '" + started.string() + "'\ni=0\nwhile [ ! -e '" + release.string() +
                             "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n")
                  .ok());
  ::chmod((bin / "pactl").c_str(), 0755);
  const char* old_path = std::getenv("PATH");
  // The script's folder comes first so that it is found before an installed pactl; the old path
  // stays because the script needs sleep.
  testkit::ScopedEnv path{"PATH", bin.string() + ":" + (old_path != nullptr ? old_path : "/usr/bin:/bin")};

  auto snapshot = std::async(std::launch::async, [&] { return state_snapshot(*core); });
  // Once the file exists the snapshot is inside a status check and waits there, so the probes
  // below meet a steady state.
  for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(started));
  VideoShared& video = *core->video;
  struct Held {
    const char* name;
    Mutex& mutex;
    bool held;
  };
  // held_elsewhere uses try_lock, so a free lock is taken and given back at once and a held one
  // does not block this thread. The four expected to be free would otherwise make commands that
  // need them wait for a slow tool.
  for (const Held& h : {Held{"session", core->session_mutex, true}, Held{"vcam device", video.vcam_device_mutex, true},
                        Held{"vcam error", video.vcam_error_mutex, true}, Held{"settings", core->settings_mutex, false},
                        Held{"port", core->port_mutex, false}, Held{"pin", core->pin_mutex, false},
                        Held{"vcam size", video.vcam_size_mutex, false}}) {
    EXPECT_EQ(held_elsewhere(h.mutex), h.held) << h.name;
  }
  // Comes after the probes: this file lets the script, and with it the snapshot, finish.
  ASSERT_TRUE(write_file(release.string(), "").ok());
  EXPECT_TRUE(snapshot.get().audio.mic_ready) << "the tool ended with success";
}

TEST_F(Snapshot, StatisticsAreTheRawCountersWithKeysInByteOrder) {
  // Before any frame the counters are 0, while vcam_size already shows 1280 by 720.
  EXPECT_EQ(call("get_stats"),
            R"({"audio_bytes":0,"bytes":0,"decode_us":0,"dropped":0,"frames":0,"height":0,"latency_us":0,)"
            R"("vcam_device":null,"vcam_error":null,"vcam_size":[1280,720],"width":0})");
  VideoShared& video = *core->video;
  video.frames = 30;
  // Larger than 32 bits can hold (4294967295), so it shows that the count is neither cut nor
  // rounded.
  video.bytes = 123456789012ULL;
  video.out_width = 1920;
  video.out_height = 1080;
  video.decode_us = 2100;
  video.dropped = 2;
  core->latency_us = 4500;
  core->audio_bytes = 96000;
  {
    MutexLock lock(video.vcam_error_mutex);
    video.vcam_error = "device busy";
  }
  {
    MutexLock lock(video.vcam_size_mutex);
    video.vcam_size = {640, 480};
  }
  // out_width and out_height appear as width and height, and latency_us and audio_bytes come from
  // the core beside the video counters.
  EXPECT_EQ(call("get_stats"),
            R"({"audio_bytes":96000,"bytes":123456789012,"decode_us":2100,"dropped":2,"frames":30,"height":1080,)"
            R"("latency_us":4500,"vcam_device":null,"vcam_error":"device busy","vcam_size":[640,480],"width":1920})");
}

}  // namespace
}  // namespace merovane::testing_commands
