/*
 * Covers the commands that change settings, the PIN and the session, plus open_link. The settings
 * tests issue a command through the fixture and compare the places it may touch: the answer, the
 * settings in memory, the settings file and the video side with its queue. Others hold a lock or
 * run a second thread to pin down lock order and merging. The open_link tests need no core and
 * look at the answer and the recorded opener calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/mutex.h"
#include "command_fixture.h"

namespace merovane::testing_commands {
namespace {

class SettingsCommands : public CoreFixture {
 protected:
  // Returns a copy made under the lock, so a test can compare it later without holding
  // settings_mutex.
  Settings stored() {
    MutexLock lock(core->settings_mutex);
    return core->settings;
  }
  UserTransform transform() {
    MutexLock lock(core->video->transform_mutex);
    return core->video->transform;
  }
};

TEST_F(SettingsCommands, PatchesThatChangeNoValueAreAcceptedAndStillSaved) {
  const Settings before = stored();
  // Valid JSON that is no object, an empty object and an unknown key: each counts as a patch with
  // nothing to change.
  for (const char* patch : {"null", "[1,2]", "7", "\"pc_name\"", "{}", R"({"colour":"blue"})"}) {
    // The marker is put back in each round, or the first save would hide a missing later one.
    mark_settings_file();
    const auto answer = parse_answer(call("update_settings", args({{"patch", json::parse(patch).value()}})));
    EXPECT_EQ(answer.find("settings")->find("pc_name")->as_string(), "Desk") << patch;
    EXPECT_EQ(stored(), before) << patch;
    EXPECT_TRUE(settings_file_rewritten()) << patch;
    EXPECT_EQ(settings_from_text(settings_text()).value(), before) << patch;
  }
  EXPECT_EQ(take_refreshes(), 0u);
}

TEST_F(SettingsCommands, AValueThatDoesNotFitItsKeyChangesNothingAnywhere) {
  const Settings before = stored();
  // 65536 is one past the largest 16-bit port, and -0 is refused although its value is zero. The
  // pair of vcam_enabled and mirror shows that a patch applies whole or not at all: the first key
  // fits but must not take effect. The trusted entry lacks its name.
  for (const char* patch : {R"({"rotation":"90"})", R"({"receive_dir":null})", R"({"pc_name":null})",
                            R"({"port":65536})", R"({"rotation":1.5})", R"({"vcam_width":-1})", R"({"port":-0})",
                            R"({"vcam_enabled":false,"mirror":"yes"})", R"({"trusted":[{"id":"a"}]})"}) {
    mark_settings_file();
    const auto answer = call("update_settings", args({{"patch", json::parse(patch).value()}}));
    EXPECT_TRUE(answer.starts_with("error: ")) << patch << " -> " << answer;
    EXPECT_EQ(stored(), before) << patch;
    EXPECT_FALSE(settings_file_rewritten()) << patch;
  }
  EXPECT_TRUE(core->video->vcam_enabled.load());
  EXPECT_FALSE(transform().mirror);
  EXPECT_EQ(take_refreshes(), 0u);
}

TEST_F(SettingsCommands, VideoSwitchesFollowAndOnlyAChangedVcamSwitchRefreshesTheOutput) {
  const auto patch = json::parse(R"({"rotation":270,"mirror":true,"flip":true,"auto_rotate":false,
                                     "preview_enabled":false,"vcam_enabled":false,"language":"bn"})")
                         .value();
  const auto answer = parse_answer(call("update_settings", args({{"patch", patch}})));
  EXPECT_EQ(json::to_string(*answer.find("settings")->find("language")), "\"bn\"");
  EXPECT_EQ(transform().rotation, 270u);
  EXPECT_TRUE(transform().mirror);
  EXPECT_TRUE(transform().flip);
  EXPECT_FALSE(core->video->auto_rotate.load());
  EXPECT_FALSE(core->video->preview_enabled.load());
  EXPECT_FALSE(core->video->vcam_enabled.load());
  // Several video values changed but one refresh was queued: the others are just stored in the
  // shared state.
  EXPECT_EQ(take_refreshes(), 1u);
  EXPECT_EQ(stored().language, "bn");
  EXPECT_EQ(settings_from_text(settings_text()).value(), stored());

  (void)call("update_settings", args({{"patch", patch}}));
  EXPECT_EQ(take_refreshes(), 0u) << "the switch did not change";
  (void)call("update_settings", args({{"patch", json::parse(R"({"vcam_enabled":true})").value()}}));
  EXPECT_EQ(take_refreshes(), 1u);
}

TEST_F(SettingsCommands, AFullVideoQueueDropsTheRefreshWithoutWaiting) {
  // The test holds the receiving end and reads nothing here, so a send that waits for room would
  // never return.
  for (std::size_t i = 0; i < kVideoQueueCapacity; ++i) ASSERT_EQ(core->video_tx.try_send(VideoMsg::reset()), SendStatus::Sent);
  const auto answer = call("update_settings", args({{"patch", json::parse(R"({"vcam_enabled":false})").value()}}));
  EXPECT_TRUE(answer.starts_with("{")) << answer;
  EXPECT_FALSE(core->video->vcam_enabled.load());
  // Draining discards the reset messages uncounted, so 0 means that no refresh got in.
  EXPECT_EQ(take_refreshes(), 0u);
}

// A held lock must not stop a command that has no business with it; one it
// needs must stop it at the right point.
template <typename F>
bool finishes_within(std::future<F>& f, std::chrono::milliseconds t) {
  // Leaves the result in the future for a later get. It needs std::launch::async: a deferred call
  // would never become ready here.
  return f.wait_for(t) == std::future_status::ready;
}

TEST_F(SettingsCommands, ANewPcNameIsAnnouncedUnderTheMdnsLockThenThePortLock) {
  {
    // Same name: the announcement is left alone, so a held mDNS lock is no
    // obstacle.
    MutexLock mdns(app.mdns_mutex);
    auto same = std::async(std::launch::async, [&] {
      return call("update_settings", args({{"patch", args({{"pc_name", "Desk"}})}}));
    });
    ASSERT_TRUE(finishes_within(same, 10s));
    EXPECT_TRUE(same.get().starts_with("{"));
  }

  // Taken before the command starts, so the rename must stop at this lock.
  MutexLock port(core->port_mutex);
  auto renamed = std::async(std::launch::async, [&] {
    return call("update_settings", args({{"patch", args({{"pc_name", "Study \"2\""}})}}));
  });
  // The command reaches the port lock holding the mDNS lock.
  bool mdns_held = false;
  for (int i = 0; i < 500 && !mdns_held; ++i) {
    // This thread holds the port lock, which comes second in the order, so it may probe the mDNS
    // lock but not wait for it. The loop allows about 5 seconds.
    mdns_held = held_elsewhere(app.mdns_mutex);
    if (!mdns_held) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(mdns_held);
  EXPECT_FALSE(finishes_within(renamed, 50ms));
  // Must come before the long wait: the command cannot finish while the port lock is held.
  port.unlock();
  ASSERT_TRUE(finishes_within(renamed, 10s));
  const auto answer = parse_answer(renamed.get());
  EXPECT_EQ(answer.find("pc_name")->as_string(), "Study \"2\"");
  // No responder is reachable: the command still succeeds, and the new
  // announcement waits for a daemon on its own thread.
  {
    MutexLock lock(app.mdns_mutex);
    ASSERT_TRUE(app.mdns.has_value());
    EXPECT_EQ(app.mdns->full_name(), "Study \"2\"._merovane._tcp.local.");
  }
  EXPECT_EQ(stored().pc_name, "Study \"2\"");
}

TEST_F(SettingsCommands, ASettingStoredByAnotherThreadMeanwhileIsKept) {
  // Pairing remembers phones from the server thread while the page changes
  // settings; a merge that works on a stale copy would drop some of them.
  std::atomic<bool> stop{false};
  std::atomic<int> added{0};
  std::thread pairing([&] {
    while (!stop && added < 2000) {
      {
        MutexLock lock(core->settings_mutex);
        core->settings.trusted.push_back({"phone-" + std::to_string(added.load()), "Phone"});
      }
      ++added;
      std::this_thread::sleep_for(20us);
    }
  });
  for (int i = 0; i < 20; ++i) {
    const auto patch = args({{"mirror", i % 2 == 0}});
    ASSERT_TRUE(call("update_settings", args({{"patch", patch}})).starts_with("{"));
  }
  stop = true;
  pairing.join();
  // added grows after each push and is read after the join, so one entry lost by a merge makes the
  // sizes differ.
  EXPECT_EQ(stored().trusted.size(), static_cast<std::size_t>(added.load()));
  // The last round has i = 19, and 19 % 2 == 0 is false.
  EXPECT_FALSE(stored().mirror);
}

TEST_F(SettingsCommands, AnUnwritableSettingsFileFailsNoCommand) {
  ASSERT_TRUE(write_file((root.path() / "plain").string(), "x").ok());
  // The parent is a regular file, so no folder can be made below it, whatever rights the test runs
  // with.
  testkit::ScopedEnv unwritable{"XDG_CONFIG_HOME", (root.path() / "plain" / "config").string()};
  EXPECT_TRUE(call("update_settings", args({{"patch", args({{"language", "bn"}})}})).starts_with("{"));
  EXPECT_TRUE(call("forget_device", args({{"id", "x"}})).starts_with("{"));
  host.folder_answer = [] { return std::string("/srv/in"); };
  EXPECT_EQ(call("choose_receive_dir"), "\"/srv/in\"");
  EXPECT_EQ(stored().language, "bn") << "the change holds in memory";
  EXPECT_EQ(stored().receive_dir, "/srv/in");
}

TEST_F(SettingsCommands, ForgetDeviceRemovesEveryEntryOfThatIdAndAlwaysSaves) {
  {
    MutexLock lock(core->settings_mutex);
    // Two entries share "a" and one differs only in case: forgetting "a" leaves "b" and "A", in
    // that order.
    core->settings.trusted = {{"a", "Phone A"}, {"b", "Phone B"}, {"a", "Phone A again"}, {"A", "Other case"}};
  }
  mark_settings_file();
  auto answer = parse_answer(call("forget_device", args({{"id", "a"}})));
  EXPECT_EQ(json::to_string(*answer.find("settings")->find("trusted")),
            R"([{"id":"b","name":"Phone B"},{"id":"A","name":"Other case"}])");
  EXPECT_EQ(settings_from_text(settings_text()).value().trusted, stored().trusted);

  mark_settings_file();
  answer = parse_answer(call("forget_device", args({{"id", "nobody"}})));
  EXPECT_EQ(stored().trusted.size(), 2u);
  EXPECT_TRUE(settings_file_rewritten());
}

TEST_F(SettingsCommands, RegeneratePinShowsAFreshPinInTheSnapshotAndItsPairingLink) {
  for (int i = 0; i < 2; ++i) {
    const auto answer = parse_answer(call("regenerate_pin"));
    const auto pin = answer.find("pin")->as_string();
    // The length is fixed, so a PIN with leading zeros has to keep them.
    ASSERT_EQ(pin.size(), 6u);
    EXPECT_EQ(pin.find_first_not_of("0123456789"), std::string::npos) << pin;
    // The delimiters on both sides make this match the whole PIN and not a part of a longer value.
    EXPECT_NE(answer.find("qr_payload")->as_string().find("&k=" + pin + "&"), std::string::npos);
    MutexLock lock(core->pin_mutex);
    EXPECT_EQ(core->pin, pin);
  }
}

TEST_F(SettingsCommands, WithoutAMediaSessionControlIsNotQueuedAndDisconnectOnlyLeavesTheRequest) {
  EXPECT_EQ(call("send_control", args({{"cmd", "torch"}, {"value", true}})), "false");
  EXPECT_EQ(call("disconnect"), "null");
  EXPECT_TRUE(core->close_requested.load());
}

TEST(OpenLink, OnlyWebLinksReachTheOpenerTrimmedInTheirOwnCase) {
  struct Case {
    const char* url;
    const char* outcome;  // what was opened, or the rejection
  };
  const Case cases[] = {
      {"  HTTPS://Example.org/A?b=C \t\n", "open:HTTPS://Example.org/A?b=C"},
      {"\xC2\xA0http://x.test\xE2\x80\x83", "open:http://x.test"},
      {"http://", "open:http://"},
      {"HtTp://mixed.test", "open:HtTp://mixed.test"},
      {"ftp://files.test", "error: not a web link"},
      {"https:/one-slash.test", "error: not a web link"},
      {"file:///etc/passwd", "error: not a web link"},
      {"javascript:alert(1)", "error: not a web link"},
      {"www.example.org", "error: not a web link"},
      {"", "error: not a web link"},
  };
  for (const auto& c : cases) {
    RecordingHost host;  // open_link needs no managed state
    const auto answer = call(host, "open_link", args({{"url", c.url}}));
    const auto calls = host.calls();
    // Shows the opener call only for a "null" answer with exactly one call; with none or two the
    // outcome stays "null" and matches no case.
    const std::string outcome = answer == "null" && calls.size() == 1 ? calls[0] : answer;
    EXPECT_EQ(outcome, c.outcome) << '"' << c.url << '"';
    if (answer != "null") {
      EXPECT_TRUE(calls.empty());
    }
  }
}

TEST(OpenLink, TheOpenersFailureIsTheRejection) {
  RecordingHost host;
  host.opener_result = Error("no launcher could open the link");
  EXPECT_EQ(call(host, "open_link", args({{"url", "https://x.test"}})), "error: no launcher could open the link");
}

}  // namespace
}  // namespace merovane::testing_commands
