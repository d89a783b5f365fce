/*
 * Drives the pairing decision at two levels: whole Hello exchanges judged by authenticate_hello,
 * and the PinAttempts bookkeeping with times passed in by hand. The fixture tests run each
 * exchange over a socketpair, then compare the verdict, the reply bytes, the trusted list, the
 * toasts and the log. Recorded events and wrong-PIN counts build up within a test, so the tests
 * compare against earlier counts or reset the attempts between cases. The PinAttempts tests need
 * no sockets or sleeps, because every call gets an explicit MonoTime.
 */
#include "server/pairing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

#include "base/mutex.h"
#include "server/server_fixture.h"

namespace merovane::server_testing {
namespace {

// Builds a peer with the fixed port 40000, which is why text() is expected to end in ":40000". The
// ip must be a dotted-quad literal, since inet_pton stores no address for other text.
PeerAddress ipv4_peer(const char* ip) {
  PeerAddress peer;
  auto* a = reinterpret_cast<sockaddr_in*>(&peer.storage);
  a->sin_family = AF_INET;
  a->sin_port = htons(40000);
  ::inet_pton(AF_INET, ip, &a->sin_addr);
  return peer;
}

TEST(PeerAddressTest, TextAndLoopbackRule) {
  EXPECT_EQ(ipv4_peer("192.168.1.20").text(), "192.168.1.20:40000");
  EXPECT_EQ(ipv4_peer("192.168.1.20").ip(), "192.168.1.20");
  for (const auto& [ip, loopback] : std::initializer_list<std::pair<const char*, bool>>{
           {"127.0.0.1", true}, {"127.255.3.4", true}, {"128.0.0.1", false}, {"10.0.0.127", false}}) {
    EXPECT_EQ(ipv4_peer(ip).is_loopback(), loopback) << ip;
  }
  PeerAddress v6;
  auto* a = reinterpret_cast<sockaddr_in6*>(&v6.storage);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(5);
  a->sin6_addr = in6addr_loopback;
  // An IPv6 address is bracketed so that its own colons can't be confused with the one before the
  // port.
  EXPECT_EQ(v6.text(), "[::1]:5");
  EXPECT_TRUE(v6.is_loopback());
  EXPECT_EQ(PeerAddress{}.text(), "");
}

// authenticate_hello on its own, with the reply written to a socketpair.
class PairingTest : public ServerFixture {
 protected:
  struct Outcome {
    bool accepted = false;
    std::string error;
    std::string reply;  // "" when nothing was written
  };

  // Runs one authentication on a single thread: the socketpair buffers the small reply, so it can
  // be written in full before anything reads it. The writer owns one end and phone the other.
  Outcome pair(const PeerAddress& peer, const Hello& hello) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd phone(sv[1]);
    PacketWriter writer{UniqueFd(sv[0])};
    auto r = authenticate_hello(*core, peer, hello, writer);
    // Must come before the read loop, which ends only at end of stream; with the writing end still
    // open, read would block once the reply was drained.
    writer.close();
    Outcome out;
    out.accepted = r.ok();
    if (!r.ok()) out.error = r.error().message();
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(phone.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    // Drops the packet header and keeps the payload, so the tests can compare plain JSON text.
    // Without a full header, reply stays empty.
    if (got.size() >= kPacketHeaderSize) out.reply = got.substr(kPacketHeaderSize);
    return out;
  }

  // Returns a copy made under settings_mutex, so callers can compare the list after the lock is
  // released.
  std::vector<TrustedDevice> trusted() {
    MutexLock lock(core->settings_mutex);
    return core->settings.trusted;
  }
  void set_trusted(std::vector<TrustedDevice> t, bool remember = true) {
    MutexLock lock(core->settings_mutex);
    core->settings.trusted = std::move(t);
    core->settings.remember_devices = remember;
  }
  std::vector<std::string> toasts() {
    std::vector<std::string> out;
    for (const auto& t : recorder->all<ui_event::Toast>()) out.push_back(t.text);
    return out;
  }

  const PeerAddress lan = ipv4_peer("192.168.1.20");
  const PeerAddress loopback = ipv4_peer("127.0.0.1");
};

// The device name is the same in every Hello; the expected trusted entries and the wrong-PIN toast
// text both depend on it.
Hello hello_with(std::string id, std::string pin) {
  Hello h;
  h.device_id = std::move(id);
  h.device_name = "Ana's phone";
  h.pin = std::move(pin);
  return h;
}

TEST_F(PairingTest, AcceptedPeersAndWhatIsRemembered) {
  // The entry with an empty id is there to show that a phone sending no id neither changes nor
  // adds an entry when its PIN is right.
  const std::vector<TrustedDevice> before{{"old", "Old"}, {"", "Nameless"}, {"again", "Again"}};
  struct Case {
    const char* name;
    bool from_loopback;
    Hello hello;
    bool remember;
    std::vector<TrustedDevice> after;  // the trusted list afterwards
  } cases[] = {
      {"trusted without PIN", false, hello_with("old", ""), true, before},
      {"trusted with a wrong PIN", false, hello_with("old", "1"), true, before},
      {"right PIN, new phone", false, hello_with("new", kPin), true,
       {{"old", "Old"}, {"", "Nameless"}, {"again", "Again"}, {"new", "Ana's phone"}}},
      {"right PIN, remembering off", false, hello_with("new", kPin), false, before},
      {"right PIN, no device id", false, hello_with("", kPin), true, before},
      {"loopback without PIN", true, hello_with("new", ""), true, before},
      {"loopback with a wrong PIN", true, hello_with("new", "111111"), true, before},
      {"loopback with the right PIN", true, hello_with("new", kPin), true,
       {{"old", "Old"}, {"", "Nameless"}, {"again", "Again"}, {"new", "Ana's phone"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_trusted(before, c.remember);
    // Removed before each case, so that finding the file afterwards proves this very pairing saved
    // it and not an earlier one.
    std::filesystem::remove(settings_path());
    const std::size_t changes = recorder->count<ui_event::SettingsChanged>();
    const Outcome out = pair(c.from_loopback ? loopback : lan, c.hello);
    EXPECT_TRUE(out.accepted) << out.error;
    EXPECT_EQ(out.reply, "") << "the accept reply is the caller's";
    EXPECT_EQ(trusted(), c.after);
    // One comparison drives both checks below: the new phone with the right PIN grows the list
    // from three entries to four, so one SettingsChanged and a saved file are expected; an
    // unchanged list expects neither.
    const bool remembered = c.after != before;
    EXPECT_EQ(recorder->count<ui_event::SettingsChanged>(), changes + (remembered ? 1 : 0));
    EXPECT_EQ(std::filesystem::exists(settings_path()), remembered);
  }
  EXPECT_TRUE(toasts().empty());
}

TEST_F(PairingTest, RejectedPeersGetTheReplyAndAWrongPinToast) {
  // The empty trusted id is the bait for the second case: a plain id comparison would let a Hello
  // without an id in with no PIN.
  set_trusted({{"", "Nameless"}});
  struct Case {
    const char* name;
    Hello hello;
    const char* reason;
    bool toast;
  } cases[] = {
      {"no PIN", hello_with("x", ""), "pin_required", false},
      {"empty id never matches a trusted empty id", hello_with("", ""), "pin_required", false},
      {"wrong PIN", hello_with("x", "135790"), "wrong_pin", true},
      {"right PIN with a trailing space", hello_with("x", std::string(kPin) + " "), "wrong_pin", true},
      {"right PIN cut short", hello_with("x", std::string(kPin).substr(0, 5)), "wrong_pin", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases come from the same address, so without a reset their wrong PINs would add up
    // towards a pause and later cases would depend on earlier ones.
    pin_attempts().reset();
    const std::size_t toasts_before = toasts().size();
    const Outcome out = pair(lan, c.hello);
    EXPECT_FALSE(out.accepted);
    EXPECT_EQ(out.error, std::string("auth failed: ") + c.reason);
    EXPECT_EQ(out.reply, std::string(R"({"ok":false,"pc_name":"Test PC","reason":")") + c.reason + "\"}");
    ASSERT_EQ(toasts().size(), toasts_before + (c.toast ? 1 : 0));
    if (c.toast) {
      EXPECT_EQ(toasts().back(), "Ana's phone entered a wrong PIN");
    }
  }
  EXPECT_EQ(recorder->count<ui_event::SettingsChanged>(), 0u);
  // A mistyped PIN may be close to the real one, so the digits that were entered must not reach
  // the log either.
  for (const auto& line : recorder->log_lines()) EXPECT_EQ(line.find("135790"), std::string::npos) << line;
}

TEST_F(PairingTest, WrongPinsPauseOnlyTheGuessingAddress) {
  const PeerAddress guesser = ipv4_peer("192.168.1.66");
  for (std::size_t i = 0; i < PinAttempts::kMaxWrong; ++i) {
    EXPECT_EQ(pair(guesser, hello_with("x", "000000")).error, "auth failed: wrong_pin");
  }
  // Every wrong guess raises a toast, including the last one, which starts the pause.
  ASSERT_EQ(toasts().size(), PinAttempts::kMaxWrong);
  const auto paused_lines = recorder->log_lines();
  ASSERT_FALSE(paused_lines.empty());
  EXPECT_NE(paused_lines.back().find("too many wrong PINs from 192.168.1.66"), std::string::npos)
      << paused_lines.back();

  // While paused, the guesser's PINs are not looked at: the right one is
  // refused like a wrong one, but none of them is a wrong PIN to report,
  // and none holds the pause open.
  for (int i = 0; i < 10; ++i) {
    const Outcome out = pair(guesser, hello_with("x", kPin));
    EXPECT_FALSE(out.accepted);
    EXPECT_EQ(out.reply, R"({"ok":false,"pc_name":"Test PC","reason":"wrong_pin"})");
  }
  EXPECT_EQ(toasts().size(), PinAttempts::kMaxWrong);
  EXPECT_EQ(recorder->log_lines().size(), paused_lines.size());
  // A Hello without a PIN is answered the same way during a pause, so the phone still learns that
  // it has to ask for one.
  EXPECT_EQ(pair(guesser, hello_with("x", "")).error, "auth failed: pin_required");

  // Everyone else pairs as usual.
  EXPECT_TRUE(pair(lan, hello_with("x", kPin)).accepted) << "the right PIN from another address was refused";
  EXPECT_EQ(pair(lan, hello_with("y", "111111")).error, "auth failed: wrong_pin");
  EXPECT_EQ(toasts().size(), PinAttempts::kMaxWrong + 1);
  EXPECT_TRUE(pair(loopback, hello_with("x", "")).accepted);
  for (const auto& line : recorder->log_lines()) EXPECT_EQ(line.find(kPin), std::string::npos) << line;
}

TEST(PinAttemptsTest, WindowAndPausePerAddress) {
  PinAttempts a;
  const MonoTime t0 = mono_now();
  // Wrong PINs spread wider than the window never pause.
  for (int i = 0; i < 10; ++i) {
    // Half a window between guesses puts at most three in any one window, although the ten
    // together span four and a half windows.
    EXPECT_FALSE(a.record_wrong("10.0.0.1", t0 + i * (PinAttempts::kWindow / 2)));
  }
  const MonoTime t1 = t0 + 100 * PinAttempts::kWindow;
  // Starts at 1 to stop one guess short of the limit; the record_wrong for the same address
  // further down is the one that earns the pause.
  for (std::size_t i = 1; i < PinAttempts::kMaxWrong; ++i) EXPECT_FALSE(a.record_wrong("10.0.0.1", t1));
  EXPECT_TRUE(a.may_try("10.0.0.1", t1));
  EXPECT_FALSE(a.record_wrong("10.0.0.2", t1)) << "another address counts on its own";
  EXPECT_TRUE(a.record_wrong("10.0.0.1", t1));
  // Together with the last check, this pins the end of the pause exactly: refused one second
  // before kPause has passed, allowed at the instant it has.
  EXPECT_FALSE(a.may_try("10.0.0.1", t1 + PinAttempts::kPause - std::chrono::seconds(1)));
  EXPECT_TRUE(a.may_try("10.0.0.2", t1));
  EXPECT_TRUE(a.may_try("10.0.0.1", t1 + PinAttempts::kPause));
}

// Each pause an address earns is twice the one before, up to the longest;
// a quiet spell or a right PIN starts it over.
TEST(PinAttemptsTest, PauseGrowsForAnAddressThatGoesOnGuessing) {
  using std::chrono::seconds;
  PinAttempts a;
  MonoTime t = MonoTime{} + std::chrono::hours(10);
  // Guesses the moment each pause ends; the pause each burst earns.
  const auto burst = [&](const std::string& address) {
    std::optional<seconds> pause;
    for (std::size_t i = 0; i < PinAttempts::kMaxWrong; ++i) pause = a.record_wrong(address, t);
    if (pause) {
      EXPECT_FALSE(a.may_try(address, t + *pause - seconds(1)));
      t += *pause;
      EXPECT_TRUE(a.may_try(address, t));
    }
    return pause.value_or(seconds(0));
  };
  // Doubling from 30 s gives 1920 s at the seventh pause; the eighth would be 3840 s and is cut to
  // 3600 s. The ninth shows that it stays there.
  const seconds expected[] = {seconds(30),  seconds(60),   seconds(120),  seconds(240),  seconds(480),
                              seconds(960), seconds(1920), seconds(3600), seconds(3600)};
  for (const seconds want : expected) EXPECT_EQ(burst("10.0.0.1"), want);
  EXPECT_TRUE(a.may_try("10.0.0.2", t)) << "another address never guessed wrong";
  // t already stands at the end of the last pause, so the quiet spell is measured from there and
  // not from the last guess.
  t += PinAttempts::kForget;
  EXPECT_EQ(burst("10.0.0.1"), seconds(30)) << "quiet for an hour after its pause";
  EXPECT_EQ(burst("10.0.0.1"), seconds(60));
  // Two pauses have been earned by now, so without the reset the next would be 120 s.
  a.forget("10.0.0.1");
  EXPECT_EQ(burst("10.0.0.1"), seconds(30)) << "a right PIN starts over";
}

// However many addresses guess, the screen and the log hear of it only so
// often; an address's own pause is not shortened by that.
TEST_F(PairingTest, WrongPinToastsAndPauseLinesAreBoundedAcrossAddresses) {
  // The exact counts below hold only if no notice period passes during the loop, so time has to be
  // under the test's control.
  start_server_on_fake_clock();
  constexpr std::size_t kAddresses = 40;
  for (std::size_t n = 0; n < kAddresses; ++n) {
    const std::string ip = "192.168.7." + std::to_string(n + 1);
    const PeerAddress from = ipv4_peer(ip.c_str());
    for (std::size_t i = 0; i < PinAttempts::kMaxWrong; ++i) {
      EXPECT_EQ(pair(from, hello_with("x", "000000")).error, "auth failed: wrong_pin");
    }
    // The right PIN is the probe: it is refused only if the address really is paused, even for
    // those addresses whose pause got no log line.
    EXPECT_EQ(pair(from, hello_with("x", kPin)).error, "auth failed: wrong_pin") << ip << " was not paused";
  }
  EXPECT_EQ(toasts().size(), PinAttempts::kNoticeBurst);
  const auto pause_lines = [&] {
    std::size_t n = 0;
    for (const auto& l : recorder->log_lines()) n += l.find("too many wrong PINs") != std::string::npos ? 1u : 0u;
    return n;
  };
  EXPECT_EQ(pause_lines(), PinAttempts::kNoticeBurst);
  // After a period one more of each goes out; the line counts the rest.
  clock.advance(PinAttempts::kNoticePeriod);
  const PeerAddress late = ipv4_peer("192.168.8.1");
  for (std::size_t i = 0; i < PinAttempts::kMaxWrong; ++i) (void)pair(late, hello_with("x", "000000"));
  EXPECT_EQ(toasts().size(), PinAttempts::kNoticeBurst + 1);
  EXPECT_EQ(pause_lines(), PinAttempts::kNoticeBurst + 1);
  // 40 addresses were paused and 10 lines written, which leaves 30 unreported. The late address's
  // pause is the one this line announces, so it is not among the 30.
  EXPECT_NE(recorder->log_lines().back().find("(30 more pauses since the last line)"), std::string::npos)
      << recorder->log_lines().back();
}

TEST(PinAttemptsTest, ManyAddressesNeverDropAPausedOne) {
  PinAttempts a;
  const MonoTime t0 = mono_now();
  for (std::size_t i = 0; i < PinAttempts::kMaxWrong; ++i) a.record_wrong("10.0.0.1", t0);
  // Gives a distinct address for each index, for example 300 becomes 172.16.1.44.
  const auto address = [](std::size_t i) {
    return "172.16." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  };
  // Long-past guesses make room first, then the oldest of those still
  // counting; the paused address stays paused.
  for (std::size_t i = 0; i + 1 < PinAttempts::kMaxAddresses; ++i) {
    a.record_wrong(address(i), t0 - 2 * PinAttempts::kWindow);
  }
  // The indexes start past those used above, so every address is new. The first kMaxAddresses - 1
  // can take the places of expired guessers; the other 11 have to displace addresses that still
  // count.
  for (std::size_t i = 0; i < PinAttempts::kMaxAddresses + 10; ++i) {
    a.record_wrong(address(PinAttempts::kMaxAddresses + i), t0 + std::chrono::seconds(1));
  }
  EXPECT_FALSE(a.may_try("10.0.0.1", t0 + std::chrono::seconds(2)));
}

// Soon after the machine starts, the monotonic clock is close to its
// origin, where an address never paused has its (empty) pause: those
// addresses still go once their window is over, and an address that was
// paused keeps its pause history.
TEST(PinAttemptsTest, SoonAfterBootLongPastGuessersMakeRoomForAPausedOne) {
  PinAttempts a;
  const MonoTime boot{};
  const MonoTime t0 = boot + std::chrono::minutes(10);
  for (std::size_t i = 0; i < PinAttempts::kMaxWrong; ++i) a.record_wrong("10.0.0.1", t0);
  const auto address = [](std::size_t i) {
    return "172.16." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  };
  const MonoTime t1 = t0 + std::chrono::minutes(1);
  for (std::size_t i = 0; i + 1 < PinAttempts::kMaxAddresses; ++i) a.record_wrong(address(i), t1);
  const MonoTime t2 = t1 + 2 * PinAttempts::kWindow;
  // The table is full, so this new address forces a choice of whom to drop, at a time when the
  // single guesses are two windows old.
  a.record_wrong(address(PinAttempts::kMaxAddresses), t2);
  std::optional<std::chrono::seconds> pause;
  for (std::size_t i = 0; i < PinAttempts::kMaxWrong; ++i) pause = a.record_wrong("10.0.0.1", t2);
  EXPECT_EQ(pause, 2 * PinAttempts::kPause) << "the second pause doubles the first";
}

}  // namespace
}  // namespace merovane::server_testing
