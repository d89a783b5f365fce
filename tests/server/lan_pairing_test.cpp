// PIN pairing needs a phone that is not on loopback (loopback needs no PIN):
// the simulated phone connects from its own network namespace over a veth
// link to the real server threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <variant>

#include "base/mutex.h"
#include "server/server_fixture.h"
#include "testkit/net_namespace.h"

namespace merovane::server_testing {
namespace {

// Holds the phone's namespace for the length of a test. The server runs outside it, so a phone
// made by lan_phone() arrives with a peer address that is not loopback.
class LanPairingTest : public ServerFixture {
 protected:
  void SetUp() override {
    std::string why;
    ns = testkit::PeerNamespace::create(why);
    // The skip returns from SetUp before the server starts, and GoogleTest then leaves out the
    // test body, so the bodies can rely on ns being set.
    if (!ns) GTEST_SKIP() << why;
    start_server();
  }

  // A phone in the namespace (the test's own unless another is named); the
  // link may need a moment to come up.
  PhoneSim lan_phone(const testkit::PeerNamespace* from = nullptr) {
    const testkit::PeerNamespace& in = from != nullptr ? *from : *ns;
    // Tries 51 times with 50 pauses of 40 ms between them, so a link that stays down is reported
    // after roughly two seconds.
    for (int i = 0;; ++i) {
      auto sim = PhoneSim::connect(port, in.host_ip(), in.path());
      if (sim.ok() || i == 50) {
        EXPECT_TRUE(sim.ok()) << sim.error().message();
        return std::move(sim).value();
      }
      std::this_thread::sleep_for(40ms);
    }
  }

  // Binary mode keeps every byte as written, for an exact comparison. A file that cannot be opened
  // gives an empty string.
  std::string settings_file() {
    std::ifstream in(settings_path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::unique_ptr<testkit::PeerNamespace> ns;
};

// One phone record makes four connections and changes only its PIN: wrong, none, right, none
// again. The order matters, because the checks that nothing was stored must run before the right
// PIN is accepted, and the last connection relies on that acceptance.
TEST_F(LanPairingTest, RightPinPairsAndIsRememberedWrongOrNoPinIsRejected) {
  HelloFields phone;
  phone.device_id = "lan-phone-1";
  phone.device_name = "Ana's \"Pixel\"";

  {
    PhoneSim sim = lan_phone();
    // Proves that the connection comes from the namespace. Over loopback no PIN would be asked for
    // and the rejections below could not happen.
    EXPECT_EQ(sim.local_address(), ns->peer_ip());
    phone.pin = "111111";
    auto reply = sim.handshake(phone);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->text(), R"({"ok":false,"pc_name":"Test PC","reason":"wrong_pin"})");
    EXPECT_TRUE(sim.closed_within(2s));
    // The log line is written by a server thread, so the test waits for it instead of assuming
    // that it is there once the reply has arrived.
    ASSERT_TRUE(recorder->wait_for([](Recorder& r) { return !r.logs.empty(); }));
    EXPECT_EQ(recorder->log_lines().back(), "merovane_lib::server " + peer_prefix(sim) + "auth failed: wrong_pin");
  }
  {
    PhoneSim sim = lan_phone();
    phone.pin = "";
    auto reply = sim.handshake(phone);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->text(), R"({"ok":false,"pc_name":"Test PC","reason":"pin_required"})");
  }
  // One toast after two rejections: a wrong PIN is announced, a missing one is not. Neither of
  // them creates the settings file.
  ASSERT_EQ(recorder->count<ui_event::Toast>(), 1u);
  EXPECT_EQ(recorder->all<ui_event::Toast>()[0].text, "Ana's \"Pixel\" entered a wrong PIN");
  EXPECT_FALSE(std::filesystem::exists(settings_path()));

  {
    PhoneSim sim = lan_phone();
    phone.pin = kPin;
    auto reply = sim.handshake(phone);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->json().find("ok")->as_bool(), true) << reply->text();
    // Waits for a session event that carries a record, since an event without one marks the end of
    // a session.
    ASSERT_TRUE(recorder->wait_for([](Recorder& r) {
      for (const auto& e : r.events) {
        if (const auto* s = std::get_if<ui_event::Session>(&e); s && s->info) return true;
      }
      return false;
    }));
    EXPECT_EQ(recorder->all<ui_event::Session>().back().info->address, ns->peer_ip());
    EXPECT_EQ(recorder->count<ui_event::SettingsChanged>(), 1u);
    ASSERT_TRUE(sim.send(PacketKind::Bye).ok());
    EXPECT_TRUE(sim.closed_within(2s));
    // The old session must be gone before the phone comes back further down, or it would be
    // answered with "busy".
    ASSERT_TRUE(session_cleared());
  }
  // The whole file is compared, including indentation, key order and the escaped quotes in the
  // name. A trusted entry holds the id and the name, not the PIN.
  EXPECT_EQ(settings_file(), std::string(R"({
  "port": 47321,
  "pc_name": "Test PC",
  "rotation": 0,
  "mirror": false,
  "flip": false,
  "auto_rotate": true,
  "vcam_enabled": true,
  "mic_enabled": false,
  "speaker_enabled": false,
  "speaker_mirror": false,
  "vcam_width": 1280,
  "vcam_height": 720,
  "preview_enabled": true,
  "remember_devices": true,
  "trusted": [
    {
      "id": "lan-phone-1",
      "name": "Ana's \"Pixel\""
    }
  ],
  "onboarding_done": false,
  "language": "en",
  "receive_dir": ""
})"));

  // Remembered: no PIN needed any more.
  PhoneSim again = lan_phone();
  phone.pin = "";
  auto reply = again.handshake(phone);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->json().find("ok")->as_bool(), true) << reply->text();
  // Still the single change from the pairing: the return of a remembered phone does not alter the
  // settings.
  EXPECT_EQ(recorder->count<ui_event::SettingsChanged>(), 1u);
  for (const auto& line : recorder->log_lines()) {
    EXPECT_EQ(line.find(kPin), std::string::npos) << line;
    EXPECT_EQ(line.find("111111"), std::string::npos) << line;
  }
}

// Someone on the network who keeps guessing must neither keep a phone at
// another address out nor, by retrying, hold their own pause open. On the
// core's clock, moved by the test; the program's own test waits the pause
// out in real time.
TEST_F(LanPairingTest, GuessingAddressIsPausedAloneAndOnlyForThePause) {
  start_server_on_fake_clock();
  std::string why;
  auto guessers = testkit::PeerNamespace::create(why);
  ASSERT_TRUE(guessers) << why;
  HelloFields guess;
  guess.device_id = "guesser";
  guess.device_name = "Guesser";
  guess.pin = "000000";
  for (std::size_t i = 0; i < PinAttempts::kMaxWrong; ++i) {
    PhoneSim sim = lan_phone(guessers.get());
    auto reply = sim.handshake(guess);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->json().find("reason")->as_string(), "wrong_pin");
  }
  const MonoTime paused_at = clock.now();
  // Each toast follows its reply.
  ASSERT_TRUE(recorder->wait_for([](Recorder& r) {
    std::size_t toasts = 0;
    for (const auto& e : r.events) {
      if (std::holds_alternative<ui_event::Toast>(e)) ++toasts;
    }
    return toasts == PinAttempts::kMaxWrong;
  }));

  {
    HelloFields phone;
    phone.device_id = "real-phone";
    phone.pin = kPin;
    PhoneSim sim = lan_phone();
    auto reply = sim.handshake(phone);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->json().find("ok")->as_bool(), true) << reply->text();
    ASSERT_TRUE(sim.send(PacketKind::Bye).ok());
    EXPECT_TRUE(sim.closed_within(2s));
    ASSERT_TRUE(session_cleared());
  }

  // The guesser now has the right PIN and tries it every second: refused,
  // silently, until the pause that began with the fifth wrong PIN is over.
  guess.pin = kPin;
  MonoClock::duration accepted_after{};
  for (int attempt = 0; attempt < 45; ++attempt) {
    PhoneSim sim = lan_phone(guessers.get());
    auto reply = sim.handshake(guess);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    if (reply->json().find("ok")->as_bool()) {
      accepted_after = clock.now() - paused_at;
      break;
    }
    EXPECT_EQ(reply->text(), R"({"ok":false,"pc_name":"Test PC","reason":"wrong_pin"})");
    clock.advance(1s);
  }
  EXPECT_EQ(accepted_after, PinAttempts::kPause);
  EXPECT_GE(accepted_after, PinAttempts::kPause - 1s);
  EXPECT_LE(accepted_after, PinAttempts::kPause + 3s) << "the refused attempts extended the pause";
  EXPECT_EQ(recorder->count<ui_event::Toast>(), PinAttempts::kMaxWrong) << "a refused attempt raised a toast";
}

// Guessing on after a pause earns a pause twice as long; a phone at another
// address still pairs at once.
TEST_F(LanPairingTest, PauseDoublesForAnAddressThatGoesOnGuessing) {
  start_server_on_fake_clock();
  std::string why;
  auto guessers = testkit::PeerNamespace::create(why);
  ASSERT_TRUE(guessers) << why;
  const auto attempt = [&](const testkit::PeerNamespace* from, const char* pin) {
    HelloFields hello;
    hello.device_id = from == nullptr ? "real-phone" : "guesser";
    hello.pin = pin;
    PhoneSim sim = lan_phone(from);
    auto reply = sim.handshake(hello);
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    const bool ok = reply.ok() && reply->json().find("ok")->as_bool();
    if (ok) {
      EXPECT_TRUE(sim.send(PacketKind::Bye).ok());
      EXPECT_TRUE(session_cleared());
    }
    return ok;
  };
  for (std::size_t i = 0; i < PinAttempts::kMaxWrong; ++i) EXPECT_FALSE(attempt(guessers.get(), "000000"));
  clock.advance(PinAttempts::kPause);
  for (std::size_t i = 0; i < PinAttempts::kMaxWrong; ++i) EXPECT_FALSE(attempt(guessers.get(), "000000"));
  EXPECT_TRUE(attempt(nullptr, kPin)) << "an address that never guessed wrong was paused";
  clock.advance(2 * PinAttempts::kPause - 1s);
  EXPECT_FALSE(attempt(guessers.get(), kPin)) << "the second pause was no longer than the first";
  clock.advance(1s);
  EXPECT_TRUE(attempt(guessers.get(), kPin));
  ASSERT_TRUE(recorder->wait_for([](Recorder& r) {
    std::size_t pauses = 0;
    for (const auto& l : r.logs) pauses += l.find("too many wrong PINs") != std::string::npos ? 1u : 0u;
    return pauses == 2;
  }));
  const auto lines = recorder->log_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("paused for 60 s") != std::string::npos;
  }));
}

// A phone refused for its PIN that tries again the moment it has the reply
// finds the media place free: the place is given back before the reply, so
// a toast still being raised for the refusal does not hold it.
TEST_F(LanPairingTest, RefusedPhoneRetryingAtOnceIsNotTurnedAwayAsBusy) {
  auto toast_gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> toast_may_go = toast_gate->get_future().share();
  const EventSink record = core->events;
  core->events = [record, toast_may_go](UiEvent e) {
    if (std::holds_alternative<ui_event::Toast>(e)) toast_may_go.wait();
    record(std::move(e));
  };
  start_server();  // after the sink: its threads see the new one
  HelloFields phone;
  phone.device_id = "typo-phone";
  phone.pin = "111111";
  PhoneSim refused = lan_phone();
  auto reply = refused.handshake(phone);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->json().find("reason")->as_string(), "wrong_pin");
  phone.pin = kPin;
  PhoneSim again = lan_phone();
  auto retried = again.handshake(phone);
  toast_gate->set_value();
  ASSERT_TRUE(retried.ok()) << retried.error().message();
  EXPECT_EQ(retried->json().find("ok")->as_bool(), true) << retried->text();
  EXPECT_TRUE(refused.closed_within(2s));
  ASSERT_TRUE(again.send(PacketKind::Bye).ok());
  EXPECT_TRUE(again.closed_within(2s));
  ASSERT_TRUE(session_cleared());
  EXPECT_EQ(recorder->count<ui_event::Toast>(), 1u);
}

// A rejected media handshake published nothing, so its end must leave the
// transfer connection, the decoder and the session record alone.
TEST_F(LanPairingTest, RejectedMediaConnectionLeavesTheTransferConnectionAlone) {
  // This phone connects over loopback and therefore needs no PIN. Only the media phone below comes
  // from the namespace and can be rejected.
  PhoneSim xfer = connect_phone();
  HelloFields transfer;
  transfer.purpose = "transfer";
  auto accepted = xfer.handshake(transfer);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  // The link is set by a server thread and guarded by link_mutex, so the test polls it under that
  // lock until the transfer connection is in place.
  ASSERT_TRUE(recorder->wait_for([&](Recorder&) {
    MutexLock lock(core->transfer.link_mutex);
    return core->transfer.link.has_value();
  }));

  PhoneSim media = lan_phone();
  HelloFields stranger;
  stranger.device_id = "stranger";
  auto rejected = media.handshake(stranger);
  ASSERT_TRUE(rejected.ok()) << rejected.error().message();
  EXPECT_EQ(rejected->json().find("reason")->as_string(), "pin_required");
  EXPECT_TRUE(media.closed_within(2s));
  ASSERT_TRUE(session_cleared());

  EXPECT_EQ(recorder->count<ui_event::Session>(), 0u);
  // A decoder reset travels as a message in the video queue. The test takes nothing out, so a
  // reset sent by the rejected connection would still be there.
  EXPECT_EQ(video_rx.len(), 0u) << "the decoder was reset";
  {
    MutexLock lock(core->transfer.link_mutex);
    EXPECT_TRUE(core->transfer.link.has_value());
  }
  // The link record alone would not show a closed socket, so a Ping has to make the round trip as
  // well.
  const std::uint8_t token[8] = {7};
  ASSERT_TRUE(xfer.send(static_cast<std::uint8_t>(PacketKind::Ping), token).ok());
  EXPECT_TRUE(xfer.read_kind(PacketKind::Pong, 2s).ok()) << "the transfer connection was closed";
}

}  // namespace
}  // namespace merovane::server_testing
