// The accept loop and the handshake, driven by simulated phones over real
// TCP on loopback.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>

#include <ctime>

#include "base/json.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "server/connection.h"
#include "server/listener.h"
#include "server/server_fixture.h"

namespace merovane::server_testing {
namespace {

using testkit::sim_header;

// Bye is left out because it ends the connection, and the test that walks this list needs both
// connections to last.
constexpr PacketKind kEveryKindButBye[] = {
    PacketKind::Hello,      PacketKind::HelloReply, PacketKind::StreamConfig, PacketKind::CodecConfig,
    PacketKind::VideoFrame, PacketKind::MicAudio,   PacketKind::SpeakerAudio, PacketKind::Control,
    PacketKind::PhoneStatus, PacketKind::Ping,      PacketKind::Pong,         PacketKind::Text,
    PacketKind::FileBegin,  PacketKind::FileData,   PacketKind::FileEnd,      PacketKind::Cancel,
};

class ConnectionTest : public ServerFixture {
 protected:
  void SetUp() override { start_server(); }

  // Starts a second accept loop on `slots` (the test keeps a copy, to see
  // the places taken) and returns its port.
  std::uint16_t start_accept_loop(HandshakeSlots slots) {
    auto listener = bind_listener(0);
    EXPECT_TRUE(listener.ok());
    const std::uint16_t bound = local_port(listener->get()).value();
    auto box = std::make_shared<UniqueFd>(std::move(listener).value());
    EXPECT_TRUE(spawn_detached("server", [core = core, box, slots] { accept_loop(core, std::move(*box), slots); }).ok());
    ++accept_loops;
    return bound;
  }

  // Waits until `slots` holds `n` places.
  static bool taken_becomes(const HandshakeSlots& slots, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (slots.taken() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Waits for the one "connection ... ended" line of `sim`'s connection.
  std::string ended_line(const PhoneSim& sim) {
    // The prefix is made from this sim, so lines about other phones in the same log do not match.
    const std::string prefix = "merovane_lib::server " + peer_prefix(sim);
    std::string found;
    // The predicate scans the log from its start each time, so a line written before the call is
    // found too. If the wait ends without a match, the result is an empty string.
    recorder->wait_for([&](Recorder& r) {
      for (const auto& l : r.logs) {
        if (l.rfind(prefix, 0) == 0) {
          found = l.substr(prefix.size());
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

TEST_F(ConnectionTest, BadFirstPacketClosesWithoutReplyAndOneLogLine) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;  // the start of the logged error
  };
  // Builds a well-framed Hello whose length field matches the payload, so the rows using it fail
  // on their JSON and not on the framing.
  auto hello_bytes = [](std::string_view payload) {
    auto b = sim_header(1, 0, static_cast<std::uint32_t>(payload.size()), 0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  };
  auto ping = sim_header(64, 0, 0, 0);
  // In the truncated payload row, the 14 header bytes declare a length of 9 (the sixth byte) but
  // only one byte follows. The two oversized rows are each one byte past their limit.
  const Case cases[] = {
      {"another kind first", ping, "expected HELLO"},
      {"oversized length", sim_header(1, 0, kMaxPayload + 1, 0), "packet too large"},
      // Sent without its payload: the connection must end at the header.
      {"Hello larger than 64 KiB", sim_header(1, 0, kMaxHelloPayload + 1, 0), "packet too large"},
      {"truncated header", {1, 0, 0, 0}, "failed to fill whole buffer"},
      {"truncated payload", {1, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, '{'}, "failed to fill whole buffer"},
      {"pin as a number", hello_bytes(R"({"pin":123456})"), "invalid type: number, expected a string"},
      {"duplicate key", hello_bytes(R"({"proto":1,"proto":1})"), "duplicate field `proto`"},
      {"negative proto", hello_bytes(R"({"proto":-1})"), "invalid value"},
      {"fractional proto", hello_bytes(R"({"proto":1.5})"), "invalid type"},
      {"trailing text", hello_bytes(R"({"pin":"024680"}x)"), "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim = connect_phone();
    ASSERT_TRUE(sim.send_raw(c.bytes).ok());
    // Closing only the sending side lets the server meet the end of input at once in the truncated
    // rows, instead of waiting out the Hello deadline. The reading side stays open to catch a
    // reply.
    sim.shutdown_write();
    auto got = sim.read_until_closed();
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->empty()) << "a reply was sent";
    // rfind with position 0 tests for a prefix, so the logged error may go on after the expected
    // text.
    EXPECT_EQ(ended_line(sim).rfind(c.error, 0), 0u) << ended_line(sim);
  }
  // One row sends 123456 as its pin, and an error about that field must not quote the value into
  // the log.
  for (const auto& line : recorder->log_lines()) EXPECT_EQ(line.find("123456"), std::string::npos) << line;
  EXPECT_EQ(recorder->log_lines().size(), std::size(cases));
  // A refused connection must not hold the media place, or the good phone below would be told
  // busy.
  EXPECT_FALSE(core->media_busy.load());
  // The server still serves.
  PhoneSim good = media_phone();
  ASSERT_TRUE(good.send(PacketKind::Bye).ok());
  EXPECT_TRUE(good.closed_within(2s));
}

// Peers that end connections as fast as they can get a bounded share of the
// log, and the next line that goes out says how many were left out.
TEST_F(ConnectionTest, EndedConnectionsAreLoggedAtABoundedRate) {
  constexpr std::size_t kConnections = 200;
  const auto ping = sim_header(64, 0, 0, 0);
  for (std::size_t i = 0; i < kConnections; ++i) {
    PhoneSim sim = connect_phone();
    ASSERT_TRUE(sim.send_raw(ping).ok());
    ASSERT_TRUE(sim.closed_within(2s));
  }
  // One more after a pause that lets a line through: it carries the count.
  std::this_thread::sleep_for(200ms);
  PhoneSim last = connect_phone();
  ASSERT_TRUE(last.send_raw(ping).ok());
  const std::string last_line = ended_line(last);
  EXPECT_EQ(last_line, "expected HELLO");
  std::size_t ended = 0, left_out = 0;
  for (const auto& l : recorder->log_lines()) {
    if (l.find(" ended: expected HELLO") != std::string::npos) ++ended;
    if (const auto at = l.find(" more connections ended without a line"); at != std::string::npos) {
      left_out += std::stoul(l.substr(l.rfind(' ', at - 1) + 1));
    }
  }
  EXPECT_LT(ended, kConnections) << "every end was logged";
  EXPECT_GT(left_out, 0u);
  EXPECT_EQ(ended + left_out, kConnections + 1) << "the lines left out were miscounted";
}

TEST_F(ConnectionTest, HelloOfExactlyTheFirstPacketLimitIsRead) {
  std::string payload = json::to_string(HelloFields{}.to_json());
  // Padding brings the payload to the limit exactly. With the row above that is refused at one
  // byte more, this fixes both sides of the boundary.
  payload.resize(kMaxHelloPayload, ' ');  // JSON white space after the value
  PhoneSim sim = connect_phone();
  ASSERT_TRUE(sim.send(PacketKind::Hello, payload).ok());
  auto reply = sim.read_kind(PacketKind::HelloReply);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->json().find("ok")->as_bool(), true);
}

// Ten seconds from the connection to the whole Hello, however the bytes come:
// a byte now and then does not buy more time. On the core's clock, moved by
// the test; the program's own test waits it out in real time.
TEST_F(ConnectionTest, SilentOrTricklingPhoneIsDroppedTenSecondsAfterConnecting) {
  core->clock = std::make_shared<testkit::FakeClock>(clock);
  HandshakeSlots slots;
  const std::uint16_t timed_port = start_accept_loop(slots);
  auto silent = PhoneSim::connect(timed_port);
  auto trickling = PhoneSim::connect(timed_port);
  ASSERT_TRUE(silent.ok() && trickling.ok());
  ASSERT_TRUE(taken_becomes(slots, 2)) << "both arrived, their deadlines set";
  std::string hello = json::to_string(HelloFields{}.to_json());
  auto bytes = sim_header(1, 0, static_cast<std::uint32_t>(hello.size()), 0);
  bytes.insert(bytes.end(), hello.begin(), hello.end());
  std::size_t sent = 0;
  bool trickling_closed = false;
  std::chrono::nanoseconds trickling_waited{};
  while (trickling_waited < 13s && !trickling_closed) {
    if (!trickling->send_raw(std::span<const std::uint8_t>(bytes).subspan(sent, 1)).ok()) break;
    ++sent;
    clock.advance(900ms);
    trickling_waited += 900ms;
    trickling_closed = trickling->closed_within(trickling_waited >= 10s ? 2000ms : 30ms);
  }
  EXPECT_LT(sent, bytes.size());
  EXPECT_GE(trickling_waited, 9500ms);
  EXPECT_LT(trickling_waited, 12s) << "a byte every 0.9 s kept the connection";
  EXPECT_EQ(ended_line(*trickling), errno_text(EAGAIN));

  auto got = silent->read_until_closed(3s);
  ASSERT_TRUE(got.ok()) << "still open after 13 s";
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(ended_line(*silent), errno_text(EAGAIN));
}

TEST_F(ConnectionTest, SecondMediaConnectionIsBusyWhateverItsPin) {
  PhoneSim first = media_phone();
  // The right pin, a wrong one and an empty one must get the same reply, so a second phone learns
  // nothing about the pin while a session runs.
  for (const char* pin : {kPin, "999999", ""}) {
    SCOPED_TRACE(pin);
    PhoneSim second = connect_phone();
    HelloFields hello;
    hello.device_id = "other";
    hello.pin = pin;
    auto reply = second.handshake(hello);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->text(), R"({"ok":false,"reason":"busy"})");
    EXPECT_TRUE(second.closed_within(2s));
  }
  barrier(first);  // the running session is undisturbed
  // The refused phone uses another device id; no event may show that it was noticed or stored.
  EXPECT_EQ(recorder->count<ui_event::Toast>(), 0u);
  EXPECT_EQ(recorder->count<ui_event::SettingsChanged>(), 0u);
  EXPECT_TRUE(recorder->log_lines().empty());
}

TEST_F(ConnectionTest, TwoMediaConnectionsAtOnceGiveOneSession) {
  PhoneSim a = connect_phone();
  PhoneSim b = connect_phone();
  // Both Hellos go out before either reply is read, so the two handshakes can compete for the one
  // media place.
  ASSERT_TRUE(a.send_hello({}).ok());
  ASSERT_TRUE(b.send_hello({}).ok());
  auto ra = a.read_kind(PacketKind::HelloReply);
  auto rb = b.read_kind(PacketKind::HelloReply);
  ASSERT_TRUE(ra.ok() && rb.ok());
  // Exactly one reply must be true; which phone wins is left open.
  EXPECT_NE(ra->json().find("ok")->as_bool(), rb->json().find("ok")->as_bool());
}

TEST_F(ConnectionTest, TransferConnectionIsAcceptedAndEndsWithTheMediaSession) {
  PhoneSim media = media_phone();
  PhoneSim xfer = connect_phone();
  HelloFields hello;
  hello.purpose = "transfer";
  auto reply = xfer.handshake(hello);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->text(), R"({"ok":true,"os":"linux","pc_id":"pc-test-id","pc_name":"Test PC","proto":1})");
  // The reply can arrive before the server has stored the link. Ending the media session earlier
  // could find no link to close, so the test waits for it, under the mutex that guards it.
  ASSERT_TRUE(recorder->wait_for([&](Recorder&) {
    MutexLock lock(core->transfer.link_mutex);
    return core->transfer.link.has_value();
  }));
  ASSERT_TRUE(media.send(PacketKind::Bye).ok());
  EXPECT_TRUE(media.closed_within(2s));
  EXPECT_TRUE(xfer.closed_within(2s)) << "the transfer connection outlived the media session";
  // Its read failed when the link was closed under it.
  EXPECT_EQ(ended_line(xfer), "failed to fill whole buffer");
}

// Every kind with nothing in it, on both kinds of connection: none may trip
// the reader, the writer or a handler.
TEST_F(ConnectionTest, EmptyPayloadOfEveryKindIsHandled) {
  {
    // Points received files at the test's own folder before any file packet is sent, so nothing
    // lands in a real one.
    MutexLock lock(core->settings_mutex);
    core->settings.receive_dir = (config_dir.path() / "received").string();
  }
  PhoneSim media = media_phone();
  PhoneSim xfer = connect_phone();
  HelloFields transfer;
  transfer.purpose = "transfer";
  auto accepted = xfer.handshake(transfer);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  for (const PacketKind kind : kEveryKindButBye) {
    SCOPED_TRACE(static_cast<int>(kind));
    ASSERT_TRUE(media.send(kind).ok());
    ASSERT_TRUE(xfer.send(kind).ok());
    // Reading both Pongs here keeps them from being taken for the answer to the later Ping on the
    // transfer connection.
    if (kind == PacketKind::Ping) {
      auto pong = media.read_kind(PacketKind::Pong);
      ASSERT_TRUE(pong.ok()) << pong.error().message();
      EXPECT_TRUE(pong->payload.empty());
      pong = xfer.read_kind(PacketKind::Pong);
      ASSERT_TRUE(pong.ok()) << pong.error().message();
      EXPECT_TRUE(pong->payload.empty());
    }
  }
  barrier(media);
  const std::uint8_t token[8] = {9};
  // TCP keeps the order, so an answer to this last Ping shows that the transfer reader got through
  // every packet before it.
  ASSERT_TRUE(xfer.send(static_cast<std::uint8_t>(PacketKind::Ping), token).ok());
  auto pong = xfer.read_kind(PacketKind::Pong);
  ASSERT_TRUE(pong.ok()) << "the transfer connection ended: " << pong.error().message();
  ASSERT_TRUE(xfer.send(PacketKind::Bye).ok());
  ASSERT_TRUE(media.send(PacketKind::Bye).ok());
  EXPECT_TRUE(media.closed_within(2s));
  ASSERT_TRUE(session_cleared());
}

// Connections still owing their Hello are bounded: past the bound the newest
// is closed at once, and a place that frees up is taken again.
TEST_F(ConnectionTest, ConnectionsAwaitingTheirHelloAreBounded) {
  HandshakeSlots slots(3);
  const std::uint16_t bounded_port = start_accept_loop(slots);
  auto connect = [&] {
    auto sim = PhoneSim::connect(bounded_port);
    EXPECT_TRUE(sim.ok());
    return std::move(sim).value();
  };
  std::vector<PhoneSim> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(connect());
  ASSERT_TRUE(taken_becomes(slots, 3));
  PhoneSim fourth = connect();
  EXPECT_TRUE(fourth.closed_within(2s)) << "a fourth connection was let wait";

  // A Hello gives its place back, as does a peer that leaves.
  auto reply = waiting[0].handshake({});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  waiting[1].close();
  ASSERT_TRUE(taken_becomes(slots, 1));
  PhoneSim fifth = connect();
  PhoneSim sixth = connect();
  HelloFields transfer;
  transfer.purpose = "transfer";
  EXPECT_TRUE(fifth.handshake(transfer).ok());
  EXPECT_TRUE(sixth.handshake(transfer).ok());
  ASSERT_TRUE(waiting[0].send(PacketKind::Bye).ok());
  ASSERT_TRUE(session_cleared());
}

// One connection's socket, as the places see it, and whether it was shut down.
struct FakeConnection {
  FakeConnection() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ours = UniqueFd(sv[0]);
    theirs = UniqueFd(sv[1]);
  }
  bool shut_down() const {
    char c;
    return ::recv(theirs.get(), &c, 1, MSG_DONTWAIT) == 0;
  }
  UniqueFd ours, theirs;
};

PeerAddress ipv4_peer(const char* ip) {
  PeerAddress peer;
  auto* a = reinterpret_cast<sockaddr_in*>(&peer.storage);
  a->sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &a->sin_addr);
  return peer;
}

// A crowd from one address leaves the others room; when every place is
// taken, the address holding the most gives its oldest up to one holding fewer.
TEST(HandshakeSlotsTest, EachAddressHasItsShareAndANewcomerGetsIn) {
  HandshakeSlots slots(5, 3);
  const MonoTime t0 = mono_now();
  const PeerAddress crowd = ipv4_peer("10.0.0.1"), phone = ipv4_peer("10.0.0.2");
  const PeerAddress loopback[] = {ipv4_peer("127.0.0.1"), ipv4_peer("127.0.0.2"), ipv4_peer("127.9.9.9")};
  std::vector<FakeConnection> conns(12);
  std::vector<HandshakeSlot> held;
  auto take = [&](const PeerAddress& from, std::size_t conn) {
    auto slot = slots.try_take(from, conns[conn].ours.get(), t0 + std::chrono::seconds(conn));
    if (slot) held.push_back(std::move(*slot));
    return slot.has_value();
  };
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(take(crowd, i)) << i;
  EXPECT_FALSE(take(crowd, 3)) << "past the address's share";
  EXPECT_TRUE(take(loopback[0], 4));
  EXPECT_TRUE(take(loopback[1], 5));
  EXPECT_EQ(slots.taken_by(loopback[2]), 2u) << "every loopback address draws on one share";
  EXPECT_EQ(slots.taken(), 5u);
  EXPECT_EQ(held[0].taken_at(), t0);

  // Full: the crowd's oldest makes room for the phone's first.
  EXPECT_TRUE(take(phone, 6));
  EXPECT_TRUE(conns[0].shut_down());
  for (std::size_t i = 1; i < 6; ++i) EXPECT_FALSE(conns[i].shut_down()) << i;
  EXPECT_EQ(slots.taken_by(crowd), 2u);
  // Of two that hold the most, the one that has waited longest gives way.
  EXPECT_TRUE(take(phone, 7)) << "the phone held fewer than the most";
  EXPECT_TRUE(conns[1].shut_down());
  EXPECT_FALSE(conns[4].shut_down() || conns[5].shut_down());
  EXPECT_FALSE(take(phone, 8)) << "the phone holds as many as any other";
  EXPECT_FALSE(take(loopback[2], 9));
  EXPECT_EQ(slots.taken(), 5u);
  EXPECT_EQ(slots.taken_by(phone), 2u);

  // Places given back, the shut-down one's again: the room is there once.
  held[0].release();
  EXPECT_EQ(slots.taken(), 5u);
  held.back().release();
  EXPECT_EQ(slots.taken(), 4u);
  EXPECT_TRUE(take(loopback[2], 10));
}

TEST(PendingHandshakeLimit, LeavesDescriptorsForThePhones) {
  // The rows fit a third of what remains after 128 descriptors, kept between 16 and 512: (1024 -
  // 128) / 3 gives 298 and (1664 - 128) / 3 gives 512. The rows 0 and 100 lie below 128, where an
  // unsigned subtraction would wrap to a huge number.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 16}, {100, 16}, {1024, 298}, {1664, 512}, {4096, 512}, {1048576, 512}};
  for (const auto& [open_files, bound] : cases) EXPECT_EQ(pending_handshake_limit(open_files), bound) << open_files;
}

TEST(PendingHandshakeLimit, ShareOfOneAddressIsWellAboveAPhonesTwo) {
  const std::pair<std::size_t, std::size_t> cases[] = {{16, 8}, {100, 12}, {298, 37}, {512, 64}, {4096, 64}};
  for (const auto& [limit, share] : cases) EXPECT_EQ(pending_share(limit), share) << limit;
}

// A listener that fails every accept must not make "server" spin.
TEST(AcceptLoop, LastingAcceptFailureDoesNotSpin) {
  auto listener = bind_listener(0);
  ASSERT_TRUE(listener.ok());
  ::shutdown(listener->get(), SHUT_RDWR);  // every accept now fails at once
  clockid_t cpu{};
  std::atomic<bool> have_clock{false};
  auto core = std::make_shared<CoreState>();
  auto box = std::make_shared<UniqueFd>(std::move(listener).value());
  // The thread is detached but captures two locals by reference. It touches them only before
  // accept_loop, and the test waits for have_clock, so neither is used after the test returns.
  ASSERT_TRUE(spawn_detached("server", [&cpu, &have_clock, core, box] {
                pthread_getcpuclockid(pthread_self(), &cpu);
                // Set after the clock id is written, so the waiting test reads a complete value.
                have_clock.store(true);
                accept_loop(core, std::move(*box));
              }).ok());
  while (!have_clock.load()) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(500ms);
  timespec used{};
  // A thread's CPU clock can be read only while the thread lives, so success also shows that the
  // loop did not give up.
  ASSERT_EQ(clock_gettime(cpu, &used), 0);
  // A spinning loop would use close to the whole 500 ms; the limit of 100 leaves room for a slow
  // machine.
  EXPECT_LT(used.tv_sec * 1000 + used.tv_nsec / 1000000, 100) << "ms of CPU in 500 ms";
}

}  // namespace
}  // namespace merovane::server_testing
