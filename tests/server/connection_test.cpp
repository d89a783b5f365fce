// The accept loop and the handshake, driven by simulated phones over real
// TCP on loopback.
#include <gtest/gtest.h>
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

// Starts the server before each test. Tests act as phones through PhoneSim and learn the server's
// side from the recorder's log lines and events, or from the shared core state.
class ConnectionTest : public ServerFixture {
 protected:
  void SetUp() override { start_server(); }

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
// a byte now and then does not buy more time.
TEST_F(ConnectionTest, SilentOrTricklingPhoneIsDroppedTenSecondsAfterConnecting) {
  PhoneSim silent = connect_phone();
  PhoneSim trickling = connect_phone();
  const auto start = std::chrono::steady_clock::now();
  std::string hello = json::to_string(HelloFields{}.to_json());
  auto bytes = sim_header(1, 0, static_cast<std::uint32_t>(hello.size()), 0);
  bytes.insert(bytes.end(), hello.begin(), hello.end());
  std::size_t sent = 0;
  bool trickling_closed = false;
  // Each round sends one byte and then waits up to 900 ms for a close. Ten seconds allow about 12
  // bytes, fewer than the 14 of the header, so the Hello cannot be completed before the deadline.
  while (std::chrono::steady_clock::now() - start < 13s && !trickling_closed) {
    if (!trickling.send_raw(std::span<const std::uint8_t>(bytes).subspan(sent, 1)).ok()) break;
    ++sent;
    trickling_closed = trickling.closed_within(900ms);
  }
  const auto trickling_waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(sent, bytes.size());
  // The clock was started after both connections were made, so the measured wait can fall a little
  // short of ten seconds.
  EXPECT_GE(trickling_waited, 9500ms);
  EXPECT_LT(trickling_waited, 12s) << "a byte every 0.9 s kept the connection";
  // EAGAIN is the error a blocking socket read gives when its receive timeout runs out, so the log
  // shows a timeout and not a close by the phone.
  EXPECT_EQ(ended_line(trickling), errno_text(EAGAIN));

  auto got = silent.read_until_closed(3s);
  ASSERT_TRUE(got.ok()) << "still open after 13 s";
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(ended_line(silent), errno_text(EAGAIN));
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
  // Port 0 lets the system pick a free port. This second accept loop shares the fixture's core but
  // has only three handshake places.
  auto listener = bind_listener(0);
  ASSERT_TRUE(listener.ok());
  const std::uint16_t bounded_port = local_port(listener->get()).value();
  // The lambda holds a shared pointer and stays copyable, while accept_loop still takes the
  // descriptor itself by move.
  auto box = std::make_shared<UniqueFd>(std::move(listener).value());
  ASSERT_TRUE(
      spawn_detached("server", [core = core, box] { accept_loop(core, std::move(*box), HandshakeSlots(3)); }).ok());
  ++accept_loops;
  auto connect = [&] {
    auto sim = PhoneSim::connect(bounded_port);
    EXPECT_TRUE(sim.ok());
    return std::move(sim).value();
  };
  std::vector<PhoneSim> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(connect());
  std::this_thread::sleep_for(200ms);  // all three have been accepted
  PhoneSim fourth = connect();
  EXPECT_TRUE(fourth.closed_within(2s)) << "a fourth connection was let wait";

  // A Hello gives its place back, as does a peer that leaves.
  auto reply = waiting[0].handshake({});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  // Of the three places, the handshake freed one and this close frees another, while waiting[2]
  // keeps the third. That leaves room for just the fifth and sixth.
  waiting[1].close();
  // The server learns of the close from its own read, so the place is not free the moment close()
  // returns.
  std::this_thread::sleep_for(200ms);
  PhoneSim fifth = connect();
  PhoneSim sixth = connect();
  HelloFields transfer;
  // The first phone holds the media session, so another media Hello would be answered with busy.
  transfer.purpose = "transfer";
  EXPECT_TRUE(fifth.handshake(transfer).ok());
  EXPECT_TRUE(sixth.handshake(transfer).ok());
  ASSERT_TRUE(waiting[0].send(PacketKind::Bye).ok());
  ASSERT_TRUE(session_cleared());
}

TEST(PendingHandshakeLimit, LeavesDescriptorsForThePhones) {
  // The rows fit a third of what remains after 128 descriptors, kept between 16 and 512: (1024 -
  // 128) / 3 gives 298 and (1664 - 128) / 3 gives 512. The rows 0 and 100 lie below 128, where an
  // unsigned subtraction would wrap to a huge number.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 16}, {100, 16}, {1024, 298}, {1664, 512}, {4096, 512}, {1048576, 512}};
  for (const auto& [open_files, bound] : cases) EXPECT_EQ(pending_handshake_limit(open_files), bound) << open_files;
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
