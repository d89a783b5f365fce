/*
 * Checks how packets are framed, read and written over a local socket pair, and how the writer
 * thread ends. One end of the pair moves into the reader or writer under test, and the test plays
 * the phone on the other, often from a second thread, because large transfers block until both
 * sides run. Reading tests feed it hand-built headers, so they do not lean on the encoder. Writing
 * tests collect the raw bytes until end of stream and compare them with the expected ones, which
 * is why the writer must be closed, or its thread ended, before the collecting thread is joined.
 */
#include "wire/packet_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "base/log.h"
#include "testkit/phone_sim.h"

namespace merovane {
namespace {

using namespace std::chrono_literals;
using testkit::sim_header;

// Both ends of a local stream socket; `far` plays the phone.
struct Pipe {
  // `near` is empty once a reader or writer has taken it. `far` stays with the Pipe, and resetting
  // it is how a test makes the phone hang up.
  UniqueFd near, far;
  Pipe() {
    int sv[2];
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    near.reset(sv[0]);
    far.reset(sv[1]);
  }
  // Blocks once the socket's buffer is full, so a payload of megabytes has to be sent from another
  // thread while the test reads. A failed ASSERT leaves only this helper, not the test that called
  // it.
  void send(std::span<const std::uint8_t> bytes) const {
    ASSERT_EQ(::send(far.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Fails blocked reads on `near` after a while instead of hanging the test.
  void receive_timeout(int ms) const {
    // The whole time goes into the microseconds field, which must stay below one million, so `ms`
    // must be under 1000: 300 becomes 300000.
    timeval tv{0, ms * 1000};
    ::setsockopt(near.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Gives `near` away, so it can be called once, and after receive_timeout(), which needs the
  // descriptor. The time-out belongs to the socket and therefore still holds for the reader.
  PacketReader reader() { return PacketReader(std::move(near)); }
};

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The header takes 14 bytes, so a 40-character payload gives 54 bytes in all.
std::vector<std::uint8_t> packet_bytes(std::uint8_t kind, std::string_view payload, std::uint64_t ts = 7) {
  auto b = sim_header(kind, 0, static_cast<std::uint32_t>(payload.size()), ts);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Reads everything the other end sends until it closes.
std::vector<std::uint8_t> drain(int fd) {
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // An error ends the loop just as end of stream does. While the other end stays open and
    // silent, the read blocks.
    if (n <= 0) return out;
    out.insert(out.end(), chunk, chunk + n);
  }
}

TEST(PacketHeader, PingExampleEncodesBigEndian) {
  Packet ping;
  ping.kind = static_cast<std::uint8_t>(PacketKind::Ping);
  ping.timestamp = 0x00060A24181E4000ull;
  ping.payload = testkit::be64_bytes(ping.timestamp);
  // One byte of kind, one of flags, four of payload length (8) and eight of timestamp make 14. The
  // timestamp's leading zero byte is sent too.
  const std::array<std::uint8_t, 14> want{0x40, 0, 0, 0, 0, 0x08, 0x00, 0x06, 0x0A, 0x24, 0x18, 0x1E, 0x40, 0x00};
  EXPECT_EQ(encode_header(ping), want);
}

TEST(ReadPacket, DecodesEveryFieldAndAnyKindByte) {
  Pipe pipe;
  for (const std::uint8_t kind : {std::uint8_t{84}, std::uint8_t{200}}) {
    // The eight timestamp bytes all differ, so any swap in byte order shows up. The kind comes
    // back as the plain number it was, and the flags byte is likewise kept whole.
    auto b = sim_header(kind, 0xA5, 3, 0x0102030405060708ull);
    b.insert(b.end(), {'a', 'b', 'c'});
    pipe.send(b);
  }
  auto reader = pipe.reader();
  for (const std::uint8_t kind : {std::uint8_t{84}, std::uint8_t{200}}) {
    auto p = read_packet(reader);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->kind, kind);
    EXPECT_EQ(p->flags, 0xA5);
    EXPECT_EQ(p->timestamp, 0x0102030405060708ull);
    EXPECT_EQ(p->payload, bytes_of("abc"));
  }
}

TEST(ReadPacket, EmptyPayloadReadsNothingMore) {
  Pipe pipe;
  pipe.send(packet_bytes(64, ""));
  // The phone's end stays open, so a second read would find nothing and fail with the time-out
  // instead of returning the packet.
  pipe.receive_timeout(200);
  auto reader = pipe.reader();
  auto p = read_packet(reader);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE(p->payload.empty());
  EXPECT_EQ(reader.reads(), 1u);
}

// An empty payload has no bytes to point at; neither end may touch it.
TEST(Framing, EmptyPayloadOfEveryKindRoundTrips) {
  const std::uint8_t kinds[] = {1, 2, 3, 16, 17, 32, 33, 48, 49, 64, 65, 80, 81, 82, 83, 85, 127};
  Pipe out, back;
  PacketWriter writer(std::move(out.near));
  for (const std::uint8_t kind : kinds) {
    Packet p;
    p.kind = kind;
    p.timestamp = kind;
    ASSERT_TRUE(write_packet(writer, p).ok()) << int{kind};
  }
  // drain() returns at end of stream, which comes only when the writer's end is closed.
  writer.close();
  const auto wire = drain(out.far.get());
  // 17 kinds of 14 bytes each: 238 bytes, with nothing between or after the headers.
  ASSERT_EQ(wire.size(), std::size(kinds) * kPacketHeaderSize);
  back.send(wire);
  // Closing after the replay leaves the bytes readable and puts an end of stream behind them,
  // which the last read_packet() below runs into.
  back.far.reset();
  auto reader = back.reader();
  for (const std::uint8_t kind : kinds) {
    auto p = read_packet(reader);
    ASSERT_TRUE(p.ok()) << int{kind} << ": " << p.error().message();
    EXPECT_EQ(p->kind, kind);
    EXPECT_EQ(p->timestamp, kind);
    EXPECT_TRUE(p->payload.empty());
  }
  EXPECT_EQ(read_packet(reader).error().message(), "failed to fill whole buffer");
}

// The deadline bounds the whole packet: a peer that sends a byte now and
// then cannot stretch it by keeping each single read short.
TEST(ReadPacket, DeadlineBoundsTheWholePacketNotEachRead) {
  Pipe pipe;
  // 54 bytes at 20 ms each need more than a second, so only about 15 can arrive before the
  // deadline, and no single gap comes near 300 ms.
  const auto bytes = packet_bytes(1, std::string(40, 'x'));
  std::atomic<bool> stop{false};
  std::thread phone([&] {
    for (const std::uint8_t b : bytes) {
      if (stop.load()) return;
      ::send(pipe.far.get(), &b, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(20ms);
    }
  });
  auto reader = pipe.reader();
  // Taken before the deadline is computed, so the measured wait includes the full 300 ms.
  const auto start = std::chrono::steady_clock::now();
  reader.set_deadline(mono_now() + 300ms);
  auto p = read_packet(reader);
  const auto waited = std::chrono::steady_clock::now() - start;
  // Lets the phone stop after its current byte instead of sending the rest before the join.
  stop.store(true);
  phone.join();
  ASSERT_FALSE(p.ok()) << "54 bytes at 20 ms each came in within 300 ms";
  // A passed deadline gives the same error as a socket receive time-out, so callers see one kind
  // of time-out.
  EXPECT_EQ(p.error().message(), errno_text(EAGAIN));
  EXPECT_GE(waited, 300ms);
}

TEST(ReadPacket, LimitIsSixteenMebibytesAndCheckedBeforeThePayload) {
  {
    Pipe pipe;
    std::vector<std::uint8_t> payload(kMaxPayload, 0x5A);
    // A last byte unlike the others makes a lost or misplaced tail visible in the comparison.
    payload.back() = 0x01;
    // 16 MiB does not fit in the socket's buffer, so the sending has to run beside the reading.
    // The thread uses only `far`, while this one moves `near` away.
    std::thread phone([&] {
      pipe.send(sim_header(17, 0, kMaxPayload, 1));
      pipe.send(payload);
    });
    auto reader = pipe.reader();
    auto p = read_packet(reader);
    phone.join();
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->payload, payload);
  }
  {
    Pipe pipe;
    // No payload follows: reading one would run into the receive time-out.
    pipe.send(sim_header(17, 0, kMaxPayload + 1, 1));
    pipe.receive_timeout(300);
    auto reader = pipe.reader();
    auto p = read_packet(reader);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "packet too large");
  }
}

TEST(ReadPacket, AssemblesAPacketSentOneByteAtATime) {
  Pipe pipe;
  const auto bytes = packet_bytes(49, R"({"battery":80})");
  std::thread phone([&] {
    for (const std::uint8_t b : bytes) {
      pipe.send(std::span<const std::uint8_t>(&b, 1));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto reader = pipe.reader();
  auto p = read_packet(reader);
  phone.join();
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(std::string(p->payload.begin(), p->payload.end()), R"({"battery":80})");
}

TEST(ReadPacket, EndOfStreamAnywhereIsFailedToFillWholeBuffer) {
  // 14 header bytes and 10 of payload make 24, so stopping at 18 cuts the payload after its fourth
  // byte.
  const auto whole = packet_bytes(17, "0123456789");
  struct Case {
    const char* name;
    std::size_t sent;  // bytes of `whole` sent before the phone closes
  } cases[] = {{"nothing", 0}, {"ten header bytes", 10}, {"inside the payload", 18}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    pipe.send(std::span<const std::uint8_t>(whole).first(c.sent));
    pipe.far.reset();
    auto reader = pipe.reader();
    auto p = read_packet(reader);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "failed to fill whole buffer");
  }
  // A close on a packet boundary reads the same as one in the middle, so the message alone does
  // not tell a finished stream from a truncated one.
  SCOPED_TRACE("between two packets");
  Pipe pipe;
  pipe.send(whole);
  pipe.far.reset();
  auto reader = pipe.reader();
  ASSERT_TRUE(read_packet(reader).ok());
  auto p = read_packet(reader);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "failed to fill whole buffer");
}

TEST(ReadPacket, PacketsAlreadyBufferedCostNoRead) {
  Pipe pipe;
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < 50; ++i) {
    const auto b = packet_bytes(32, std::string(100, static_cast<char>('a' + i % 26)));
    burst.insert(burst.end(), b.begin(), b.end());
  }
  // 50 packets of 114 bytes, 5700 in all, are waiting before the first read. One read takes them
  // all, and the later packets come out of the reader's own buffer.
  pipe.send(burst);
  auto reader = pipe.reader();
  for (int i = 0; i < 50; ++i) {
    auto p = read_packet(reader);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->payload.front(), static_cast<std::uint8_t>('a' + i % 26));
  }
  EXPECT_EQ(reader.reads(), 1u);
}

TEST(ReadPacket, ReceiveTimeoutIsTheSystemsError) {
  Pipe pipe;
  pipe.receive_timeout(50);
  auto reader = pipe.reader();
  auto p = read_packet(reader);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), errno_text(EAGAIN));
}

TEST(WritePacket, LargePayloadFollowsItsHeaderAndIsFlushed) {
  Pipe pipe;
  Packet p;
  p.kind = static_cast<std::uint8_t>(PacketKind::FileData);
  p.timestamp = 99;
  p.payload.resize(1048576);
  // The pattern repeats every 256 bytes, so a piece that is lost or shifted by less than that no
  // longer matches.
  for (std::size_t i = 0; i < p.payload.size(); ++i) p.payload[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> got;
  std::thread phone([&] { got = drain(pipe.far.get()); });
  PacketWriter writer(std::move(pipe.near));
  ASSERT_TRUE(write_packet(writer, p).ok());
  // Checked before close(), so it is write_packet() itself that leaves nothing behind in the
  // buffer.
  EXPECT_EQ(writer.buffered(), 0u);
  writer.close();
  phone.join();
  auto want = sim_header(82, 0, 1048576, 99);
  want.insert(want.end(), p.payload.begin(), p.payload.end());
  EXPECT_EQ(got, want);
}

TEST(WritePacket, SmallPacketsLeaveAtOnceInOneSend) {
  Pipe pipe;
  PacketWriter writer(std::move(pipe.near));
  const Packet p = Packet::make(PacketKind::Pong, {1, 2, 3});
  ASSERT_TRUE(write_packet(writer, p).ok());
  EXPECT_EQ(writer.sends(), 1u);
  std::uint8_t got[17];
  // 14 header bytes and 3 of payload. The writer is still open, so these bytes cannot owe their
  // arrival to a flush on closing.
  ASSERT_EQ(::read(pipe.far.get(), got, sizeof got), 17);
  EXPECT_EQ(got[0], 65);
  EXPECT_EQ(got[14], 1);
}

// Packets of every shape, each with a payload of its own bytes.
std::vector<Packet> burst(std::size_t count, std::size_t large) {
  std::vector<Packet> out;
  for (std::size_t i = 0; i < count; ++i) {
    // Sizes cycle through none, 4096 and `large`, while the kinds cycle through 81, 82 and 83.
    // burst(9, 70000) has three of each.
    const std::size_t size = i % 3 == 0 ? 0 : i % 3 == 1 ? 4096 : large;
    Packet p = Packet::make(static_cast<PacketKind>(81 + i % 3), std::vector<std::uint8_t>(size));
    // Each packet starts its pattern at another value, 31 for the second and 62 for the third, so
    // payloads that change places are noticed.
    for (std::size_t j = 0; j < size; ++j) p.payload[j] = static_cast<std::uint8_t>(i * 31 + j);
    p.timestamp = 1000 + i;
    out.push_back(std::move(p));
  }
  return out;
}

// Uses the encoder itself, so comparisons against this check order and completeness; the layout of
// the header is pinned by the ping example above.
std::vector<std::uint8_t> wire_bytes(const std::vector<Packet>& packets) {
  std::vector<std::uint8_t> out;
  for (const Packet& p : packets) {
    const auto h = encode_header(p);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), p.payload.begin(), p.payload.end());
  }
  return out;
}

// The pointers lead into `packets`, which must outlive them and must not grow or be moved from
// meanwhile.
std::vector<const Packet*> pointers(const std::vector<Packet>& packets) {
  std::vector<const Packet*> out;
  for (const Packet& p : packets) out.push_back(&p);
  return out;
}

TEST(WritePackets, ABurstLeavesInOneSendAfterWhatWasBuffered) {
  Pipe pipe;
  const std::vector<Packet> packets = burst(9, 70000);
  std::vector<std::uint8_t> got;
  std::thread phone([&] { got = drain(pipe.far.get()); });
  PacketWriter writer(std::move(pipe.near));
  // These four bytes stay in the writer's buffer. The count of one send below shows that they left
  // together with the packets, and the final comparison shows that they went first.
  ASSERT_TRUE(writer.write(bytes_of("held")).ok());
  ASSERT_TRUE(writer.write_packets(pointers(packets)).ok());
  EXPECT_EQ(writer.sends(), 1u);
  EXPECT_EQ(writer.buffered(), 0u);
  writer.close();
  phone.join();
  std::vector<std::uint8_t> want = bytes_of("held");
  const auto rest = wire_bytes(packets);
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, want);
}

// An empty handler is needed: the default action of SIGUSR1 would end the process, and an ignored
// signal would not interrupt a send.
void no_op(int) {}

// A send cut short (a signal while the socket's buffer is full) goes on
// from the very byte where it stopped, within a header or a payload.
TEST(WritePackets, ShortSendsResumeWhereTheyStopped) {
  struct sigaction action {}, old {};
  action.sa_handler = no_op;  // no SA_RESTART: a blocked send returns early
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
  Pipe pipe;
  // A tiny send buffer against more than 1.6 MB of packets and a slow reader keeps the writer
  // blocked in its sends, where the signals can hit it.
  const int small = 4096;
  ::setsockopt(pipe.near.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::vector<Packet> packets = burst(24, 200000);
  std::vector<std::uint8_t> got;
  std::thread phone([&] {
    std::uint8_t chunk[7001];  // an odd size, so sends stop at odd places
    for (;;) {
      std::this_thread::sleep_for(200us);
      const ssize_t n = ::read(pipe.far.get(), chunk, sizeof chunk);
      if (n <= 0) return;
      got.insert(got.end(), chunk, chunk + n);
    }
  });
  std::atomic<bool> done{false};
  // Taken here because the signals must reach the thread that is sending; inside the interrupter
  // it would name that thread instead.
  const pthread_t self = ::pthread_self();
  std::thread interrupter([&] {
    while (!done.load()) {
      ::pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(300us);
    }
  });
  PacketWriter writer(std::move(pipe.near));
  const auto r = writer.write_packets(pointers(packets));
  // The interrupter must be finished before the old handler comes back below, or a late signal
  // could meet the default action and end the process.
  done.store(true);
  interrupter.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_GT(writer.sends(), 1u);
  writer.close();
  phone.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(got, wire_bytes(packets));
}

TEST(WritePacket, PeerGoneIsAnErrorNotASignal) {
  Pipe pipe;
  pipe.far.reset();
  PacketWriter writer(std::move(pipe.near));
  // Without suppression, writing to a closed peer raises SIGPIPE, which by default ends the
  // process before any error is returned.
  auto r = write_packet(writer, Packet::make(PacketKind::Ping, {1}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), errno_text(EPIPE));
}

// The writer thread over a socketpair whose other end the test reads, with a
// reader blocked on a duplicate of the writer's socket.
class WriterLoopTest : public ::testing::Test {
 protected:
  void start() {
    auto [tx_, rx] = make_channel<Packet>(8);
    tx = std::move(tx_);
    // Duplicated before `near` moves into the writer thread. Both descriptors name the same
    // socket, so closing one would not wake a read blocked on the other. The 3 keeps the copy
    // clear of the standard streams.
    UniqueFd dup(::fcntl(pipe.near.get(), F_DUPFD_CLOEXEC, 3));
    // The receiving end goes to the thread, leaving `tx` as the only sender, so replacing it ends
    // the loop.
    writer_thread = std::thread([rx = std::move(rx), fd = std::move(pipe.near), this]() mutable {
      packet_writer_loop(std::move(rx), PacketWriter(std::move(fd)), alive);
    });
    blocked_reader = std::thread([fd = std::move(dup), this]() mutable {
      PacketReader reader(std::move(fd));
      auto r = read_packet(reader);
      read_ended.store(true);
      (void)r;
    });
  }
  void TearDown() override {
    // The sender has to go before the join, or the writer would wait for packets forever. The
    // joinable checks cover tests that joined already or never called start().
    tx = Sender<Packet>();
    if (writer_thread.joinable()) writer_thread.join();
    if (blocked_reader.joinable()) blocked_reader.join();
  }

  Pipe pipe;
  Sender<Packet> tx;
  // Shared with the writer loop, which sets it to false when it ends.
  LinkFlag alive = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> read_ended{false};
  std::thread writer_thread, blocked_reader;
};

TEST_F(WriterLoopTest, LastSenderGoneEndsTheThreadAndTheBlockedRead) {
  start();
  ASSERT_EQ(tx.try_send(Packet::make(PacketKind::Control, {'x'})), SendStatus::Sent);
  tx = Sender<Packet>();
  writer_thread.join();
  // `far` is still open and has sent nothing, so this join returns only because the ending writer
  // also ends the read on the duplicate.
  blocked_reader.join();
  EXPECT_FALSE(alive->load());
  EXPECT_TRUE(read_ended.load());
  const auto got = drain(pipe.far.get());
  ASSERT_EQ(got.size(), 15u);  // the queued packet went out before the end
  EXPECT_EQ(got[0], 48);
}

// Packets queued before the writer looks leave together, as many as the
// writer takes at once, in order and byte for byte.
TEST_F(WriterLoopTest, QueuedBurstArrivesInOrderAndUnchanged) {
  std::vector<Packet> packets = burst(8, 300000);
  // Computed before the loop below moves the packets into the queue.
  const std::vector<std::uint8_t> want = wire_bytes(packets);
  auto [tx_, rx] = make_channel<Packet>(8);
  // Eight packets fill the queue of eight exactly. The writer starts only afterwards, so it finds
  // them all waiting, which start() could not promise.
  for (Packet& p : packets) ASSERT_EQ(tx_.try_send(std::move(p)), SendStatus::Sent);
  std::vector<std::uint8_t> got;
  std::thread phone([&] { got = drain(pipe.far.get()); });
  std::thread writer([rx = std::move(rx), fd = std::move(pipe.near), this]() mutable {
    packet_writer_loop(std::move(rx), PacketWriter(std::move(fd)), alive);
  });
  Packet late = Packet::make(PacketKind::Control, {'z'});
  std::vector<std::uint8_t> all = want;
  const auto tail = wire_bytes({late});
  all.insert(all.end(), tail.begin(), tail.end());
  // The queue may still be full here, so this waits for a free place instead of failing at once.
  EXPECT_EQ(tx_.send_timeout(late, 10s), SendStatus::Sent);
  // Ends the writer loop once the queue is empty. That closes the stream, which in turn lets the
  // phone's drain() return, hence the order of the joins.
  tx_ = Sender<Packet>();
  writer.join();
  phone.join();
  EXPECT_EQ(got, all);
}

TEST_F(WriterLoopTest, WriteErrorEndsTheThreadSilently) {
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  // Installed before the threads start, so that no line is missed. The lines may come from another
  // thread, hence the mutex.
  log_set_capture([&](LogLevel, std::string_view, std::string_view m) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(m);
  });
  pipe.far.reset();
  start();
  // Sent means only that the queue took the packet; the write fails later, in the writer thread.
  ASSERT_EQ(tx.try_send(Packet::make(PacketKind::Ping, {1})), SendStatus::Sent);
  writer_thread.join();
  blocked_reader.join();
  EXPECT_FALSE(alive->load());
  // Later offers fail: the queue went with the thread.
  EXPECT_EQ(tx.try_send(Packet::make(PacketKind::Ping, {2})), SendStatus::Disconnected);
  // The capture refers to local variables, so it must be removed before they go. Both threads have
  // been joined, so `lines` can be read without the lock.
  log_set_capture(nullptr);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace merovane
