/*
 * Plays the phone's side of one TCP connection: it connects, frames and sends packets, and reads
 * the answers back under deadlines. Outgoing packets pass through send_raw, which writes until the
 * last byte is taken. Incoming bytes gather in in_ through fill, and read cuts one packet at a
 * time off its front, leaving any surplus for the next call. read_kind and read_until_closed
 * repeat read under a single deadline.
 */
#include "testkit/phone_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/big_endian.h"

namespace merovane::testkit {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit. Past the deadline the answer
// is 0, which still lets poll report data already there.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// A socket made inside the network namespace at `netns`. Only the calling
// thread enters a namespace with setns, so a short-lived helper thread does
// it and the socket keeps that namespace after the thread is gone.
Result<UniqueFd> socket_in(const std::optional<std::string>& netns) {
  if (!netns) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return errno_error(errno);
    return fd;
  }
  int made = -1;
  int err = 0;
  std::thread helper([&] {
    UniqueFd ns(::open(netns->c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) {
      // errno belongs to each thread, so the helper's value must be copied out for the caller.
      err = errno;
      return;
    }
    made = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (made < 0) err = errno;
  });
  helper.join();
  if (made < 0) return errno_error(err);
  return UniqueFd(made);
}

}  // namespace

json::Value HelloFields::to_json() const {
  json::Value v = json::Value::record();
  v.set("proto", proto);
  v.set("device_id", device_id);
  v.set("device_name", device_name);
  v.set("model", model);
  v.set("app_version", app_version);
  v.set("pin", pin);
  v.set("purpose", purpose);
  return v;
}

json::Value SimPacket::json() const {
  auto r = json::parse(text());
  return r.ok() ? std::move(r).value() : json::Value();
}

std::vector<std::uint8_t> be64_bytes(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  store_be64(out.data(), v);
  return out;
}

// The first byte is the most significant: 01 02 gives 258. Bytes past the eighth are ignored, and
// an empty span gives 0.
std::uint64_t be64_value(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && i < bytes.size(); ++i) v = (v << 8) | bytes[i];
  return v;
}

// Kind sits at byte 0, flags at 1, length at 2 to 5 and timestamp at 6 to 13. The length is
// written as given, so it need not match what follows.
std::vector<std::uint8_t> sim_header(std::uint8_t kind, std::uint8_t flags, std::uint32_t length,
                                     std::uint64_t timestamp) {
  std::vector<std::uint8_t> h(kPacketHeaderSize);
  h[0] = kind;
  h[1] = flags;
  store_be32(h.data() + 2, length);
  store_be64(h.data() + 6, timestamp);
  return h;
}

Result<PhoneSim> PhoneSim::connect(std::uint16_t port, std::string_view host, std::optional<std::string> netns) {
  auto fd = socket_in(netns);
  if (!fd.ok()) return std::move(fd).take_error();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Accepts a numeric IPv4 address only; host names are not looked up. The string copy supplies
  // the terminating zero that a string_view may lack.
  if (::inet_pton(AF_INET, std::string(host).c_str(), &addr.sin_addr) != 1) return Error("bad address");
  if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return errno_error(errno);
  const int one = 1;
  (void)::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return PhoneSim(std::move(fd).value());
}

Result<void> PhoneSim::send_raw(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // could end the test process. send may take just part of the bytes, so the loop goes on with
    // the rest.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return ok_result();
}

Result<void> PhoneSim::send(std::uint8_t kind, std::span<const std::uint8_t> payload, std::uint8_t flags,
                            std::uint64_t timestamp) {
  auto bytes = sim_header(kind, flags, static_cast<std::uint32_t>(payload.size()), timestamp);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return send_raw(bytes);
}

Result<void> PhoneSim::send(PacketKind kind, std::string_view payload, std::uint8_t flags) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data());
  return send(static_cast<std::uint8_t>(kind), std::span<const std::uint8_t>(p, payload.size()), flags);
}

Result<void> PhoneSim::send_json(PacketKind kind, const json::Value& value) {
  return send(kind, json::to_string(value));
}

Result<void> PhoneSim::send_video_config(std::uint64_t width, std::uint64_t height, std::uint64_t fps,
                                         std::int64_t rotation, bool video_enabled) {
  json::Value video = json::Value::object();
  video.set("enabled", video_enabled);
  video.set("width", width);
  video.set("height", height);
  video.set("fps", fps);
  video.set("codec", "h264");
  video.set("facing", "back");
  video.set("rotation", rotation);
  json::Value off = json::Value::object();
  off.set("enabled", false);
  off.set("rate", 48000);
  off.set("channels", 1);
  json::Value cfg = json::Value::object();
  cfg.set("video", video);
  cfg.set("mic", off);
  cfg.set("speaker", off);
  return send_json(PacketKind::StreamConfig, cfg);
}

// Waits until in_ holds at least `want` bytes in all, not `want` new ones. On an error the bytes
// received so far stay in in_.
Result<void> PhoneSim::fill(std::size_t want, Clock::time_point deadline) {
  while (in_.size() < want) {
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (ready == 0) return Error("timed out");
    std::uint8_t chunk[65536];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) return Error("closed");
    in_.insert(in_.end(), chunk, chunk + n);
  }
  return ok_result();
}

Result<SimPacket> PhoneSim::read(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  MEROVANE_TRY(fill(kPacketHeaderSize, deadline));
  SimPacket p;
  p.kind = in_[0];
  p.flags = in_[1];
  const std::uint32_t length = load_be32(in_.data() + 2);
  p.timestamp = load_be64(in_.data() + 6);
  // The header is still in in_ while the payload is awaited, so a read that times out here can be
  // repeated. A length of 10 waits for 24 bytes and then removes 24.
  MEROVANE_TRY(fill(kPacketHeaderSize + length, deadline));
  // Taken after the last fill, whose insert may move the buffer and invalidate older iterators.
  const auto begin = in_.begin() + static_cast<std::ptrdiff_t>(kPacketHeaderSize);
  const auto end = begin + static_cast<std::ptrdiff_t>(length);
  p.payload.assign(begin, end);
  in_.erase(in_.begin(), end);
  return p;
}

Result<SimPacket> PhoneSim::read_kind(PacketKind kind, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A spent deadline still reads with 0 ms, so packets already received are handed out before a
    // timeout is reported.
    auto p = read(left.count() > 0 ? left : 0ms);
    if (!p.ok() || p->is(kind)) return p;
  }
}

Result<std::vector<SimPacket>> PhoneSim::read_until_closed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<SimPacket> got;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto p = read(left.count() > 0 ? left : 0ms);
    if (p.ok()) {
      got.push_back(std::move(p).value());
      continue;
    }
    const std::string& why = p.error().message();
    // Told apart by the exact text fill uses, so the two must change together. Any other error
    // counts as the end, and a packet cut short by it is left out of the list.
    if (why == "timed out") return std::move(p).take_error();
    return got;  // closed or reset
  }
}

bool PhoneSim::closed_within(std::chrono::milliseconds timeout) { return read_until_closed(timeout).ok(); }

Result<SimPacket> PhoneSim::handshake(const HelloFields& hello, std::chrono::milliseconds timeout) {
  // The reply is returned whatever it says, so an ok result means that one came, not that the
  // phone was accepted.
  MEROVANE_TRY(send_hello(hello));
  return read_kind(PacketKind::HelloReply, timeout);
}

// Ends just the sending direction: the PC sees end of stream, while packets can still be read
// here.
void PhoneSim::shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }

std::string PhoneSim::local_address() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

}  // namespace merovane::testkit
