/*
 * Runs commands against a started core and reads what arrives at simulated phones over loopback.
 * SetUp writes the settings, starts the core and hands it to the host's AppState. A test then
 * connects a phone and waits until the core has recorded its session or transfer link before it
 * calls a command that needs one. The waits poll the core's fields under their locks, because the
 * server works on other threads than the test.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/mutex.h"
#include "command_fixture.h"
#include "lib/start_core.h"
#include "testkit/phone_sim.h"

namespace merovane::testing_commands {
namespace {

using testkit::PhoneSim;

// The real core with its server, and phones on loopback (accepted without a
// PIN) to see what the commands make reach them.
class LiveCommands : public ::testing::Test, protected IsolatedEnv {
 protected:
  void SetUp() override {
    // Must be written before start_core so that the core starts with them. Port 0 lets the system
    // pick a free port, which port() reads back for the phones.
    write_settings(R"({"port":0,"vcam_enabled":false,"mic_enabled":false,"speaker_enabled":false})");
    auto started = start_core({}, {}, {});
    ASSERT_TRUE(started.ok()) << started.error().message();
    app.core = started->core;
    {
      MutexLock lock(app.mdns_mutex);
      app.mdns = std::move(started->advert);
    }
    host.app = &app;
  }

  std::uint16_t port() {
    MutexLock lock(app.core->port_mutex);
    return app.core->port;
  }
  PhoneSim connect(const std::string& purpose = {}) {
    auto phone = PhoneSim::connect(port());
    EXPECT_TRUE(phone.ok());
    testkit::HelloFields hello;
    hello.purpose = purpose;
    auto reply = phone->handshake(hello);
    EXPECT_TRUE(reply.ok());
    return std::move(phone).value();
  }
  template <typename F>
  bool eventually(F done) {
    // 1000 tries 10 ms apart: gives up after about 10 seconds.
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool media_session_up() {
    return eventually([&] {
      MutexLock lock(app.core->session_mutex);
      return app.core->session.has_value();
    });
  }
  bool transfer_link_up() {
    return eventually([&] {
      MutexLock lock(app.core->transfer.link_mutex);
      return app.core->transfer.link.has_value();
    });
  }
  // The next Control packet the phone gets other than the PC's own keyframe
  // requests.
  std::string next_control(PhoneSim& phone) {
    // A failed read returns its message in parentheses, which ends the loop and shows the cause in
    // the failed comparison.
    for (;;) {
      auto p = phone.read_kind(PacketKind::Control);
      if (!p.ok()) return "(" + p.error().message() + ")";
      if (p->text().find("request_keyframe") == std::string::npos) return p->text();
    }
  }
  std::string call(const std::string& name, json::Value a = json::Value::object()) {
    return testing_commands::call(host, name, std::move(a));
  }

  RecordingHost host;
  AppState app;
};

TEST_F(LiveCommands, ControlReachesThePhoneAsTheValueWasGiven) {
  auto phone = connect();
  ASSERT_TRUE(media_session_up());
  struct Case {
    json::Value args;
    const char* payload;
  };
  // cmd is sent first even when the caller gave value first, as with zoom, and a missing value is
  // sent as null. Inside a value the caller's key order stays: y before x.
  const Case cases[] = {
      {args({{"cmd", "torch"}, {"value", true}}), R"({"cmd":"torch","value":true})"},
      {args({{"value", 2.5}, {"cmd", "zoom"}}), R"({"cmd":"zoom","value":2.5})"},
      {args({{"cmd", "switch_camera"}}), R"({"cmd":"switch_camera","value":null})"},
      {args({{"cmd", "focus_auto"}, {"value", nullptr}}), R"({"cmd":"focus_auto","value":null})"},
      {args({{"cmd", "focus_at"}, {"value", args({{"y", 0.25}, {"x", 0.5}})}}),
       R"({"cmd":"focus_at","value":{"y":0.25,"x":0.5}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("send_control", c.args), "true");
    EXPECT_EQ(next_control(phone), c.payload);
  }
}

TEST_F(LiveCommands, DisconnectEndsTheRunningSessionButNotTheNextOne) {
  // With no session this just leaves close_requested set; the session opened next must not take it
  // as its own.
  EXPECT_EQ(call("disconnect"), "null");
  auto phone = connect();
  ASSERT_TRUE(media_session_up());
  EXPECT_FALSE(phone.closed_within(500ms)) << "a request left before the session does not end it";

  EXPECT_EQ(call("disconnect"), "null");
  auto bye = phone.read_kind(PacketKind::Bye);
  ASSERT_TRUE(bye.ok()) << bye.error().message();
  EXPECT_EQ(bye->text(), "closed on PC");
  EXPECT_TRUE(phone.closed_within(5s));
}

TEST_F(LiveCommands, TextsAndFilesGoToThePhonesTransferConnection) {
  // The media connection stands beside the transfer one, so the reads below show which of the two
  // gets the packets.
  auto media = connect();
  auto phone = connect("transfer");
  ASSERT_TRUE(transfer_link_up());

  EXPECT_EQ(call("send_text", args({{"text", "  hello \xE0\xA6\x95  "}})), "null");
  auto text = phone.read_kind(PacketKind::Text);
  ASSERT_TRUE(text.ok()) << text.error().message();
  // The quote directly after the letter shows that the trailing spaces were cut and that the
  // letter went out as plain UTF-8, not as an escape.
  EXPECT_NE(text->text().find("hello \xE0\xA6\x95\""), std::string::npos) << text->text();

  EXPECT_EQ(call("send_paths", args({{"paths", json::Array{}}})), "error: nothing_to_send");
  const auto file = (root.path() / "note.txt").string();
  ASSERT_TRUE(write_file(file, "contents").ok());
  const auto id = parse_answer(call("send_paths", args({{"paths", json::Array{file}}})));
  ASSERT_TRUE(id.is_string());
  EXPECT_TRUE(id.as_string().starts_with("out-")) << id.as_string();
  auto begin = phone.read_kind(PacketKind::FileBegin);
  ASSERT_TRUE(begin.ok()) << begin.error().message();
  EXPECT_NE(begin->text().find("note.txt"), std::string::npos);

  const auto state = parse_answer(call("transfer_state"));
  EXPECT_TRUE(state.find("connected")->as_bool());
  EXPECT_EQ(state.find("messages")->as_array().size(), 1u);
  // The id answered by send_paths is the one that names the item in the transfer list.
  EXPECT_EQ(state.find("items")->as_array().at(0).find("id")->as_string(), id.as_string());
}

}  // namespace
}  // namespace merovane::testing_commands
