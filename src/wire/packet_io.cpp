#include "wire/packet_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/big_endian.h"
#include "base/clock.h"

namespace merovane {

namespace {

Error end_of_stream() { return Error("failed to fill whole buffer"); }

// Offsets mirror encode_header: kind at 0, flags at 1, length at 2 to 5, timestamp at 6 to 13. The
// length is returned apart because the payload is still unread.
Packet decode_header(const std::uint8_t* h, std::uint32_t& length) {
  Packet p;
  p.kind = h[0];
  p.flags = h[1];
  length = load_be32(h + 2);
  p.timestamp = load_be64(h + 6);
  return p;
}

// Sends `head` then `body` with as few system calls as the socket allows.
Result<void> send_gather(int fd, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                         std::uint64_t& sends) {
  while (!head.empty() || !body.empty()) {
    iovec iov[2];
    int count = 0;
    // iovec has no const form; sendmsg only reads these bytes.
    if (!head.empty()) iov[count++] = {const_cast<std::uint8_t*>(head.data()), head.size()};
    if (!body.empty()) iov[count++] = {const_cast<std::uint8_t*>(body.data()), body.size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ++sends;
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) return Error("failed to write whole buffer");
    auto sent = static_cast<std::size_t>(n);
    // A send may take only part of the data. With a 14-byte head and a 100-byte body, a send of 20
    // clears the head and 6 bytes of the body, and the loop offers the other 94.
    const std::size_t from_head = std::min(sent, head.size());
    head = head.subspan(from_head);
    body = body.subspan(sent - from_head);
  }
  return ok_result();
}

// Buffers are mapped when first needed, not when the connection is made.
Result<void> map_once(ConnectionBuffer& buf, std::size_t size) {
  if (buf) return ok_result();
  MEROVANE_ASSIGN_OR_RETURN(auto mapped, ConnectionBuffer::map(size));
  buf = std::move(mapped);
  return ok_result();
}

}  // namespace

std::array<std::uint8_t, kPacketHeaderSize> encode_header(const Packet& p) {
  std::array<std::uint8_t, kPacketHeaderSize> h{};
  const auto len = static_cast<std::uint32_t>(p.payload.size());
  h[0] = p.kind;
  h[1] = p.flags;
  store_be32(h.data() + 2, len);
  store_be64(h.data() + 6, p.timestamp);
  return h;
}

std::vector<std::uint8_t> be64_bytes(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  store_be64(out.data(), v);
  return out;
}

std::uint64_t be64_value(std::span<const std::uint8_t> bytes) { return load_be64(bytes.data()); }

// ---- PacketReader ----

PacketReader::PacketReader(UniqueFd fd, std::size_t capacity) : fd_(std::move(fd)), capacity_(capacity) {}

Result<void> PacketReader::wait_readable() const {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - clock_->now());
    if (left.count() <= 0) return errno_error(EAGAIN);
    pollfd p{fd_.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), clock_->recheck().count())));
    if (n > 0) return ok_result();
    if (n < 0 && errno != EINTR) return errno_error(errno);
  }
}

Result<std::size_t> PacketReader::read_some(std::uint8_t* dst, std::size_t n) {
  for (;;) {
    if (deadline_) MEROVANE_TRY(wait_readable());
    ++reads_;
    // n must be above 0: read() answers an empty request with 0 as well, which would pass for the
    // end of the stream.
    const ssize_t got = ::read(fd_.get(), dst, n);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return end_of_stream();
    if (errno != EINTR) return errno_error(errno);
  }
}

Result<void> PacketReader::read_exact(std::span<std::uint8_t> out) {
  const std::size_t from_buffer = std::min(out.size(), buffered());
  if (from_buffer > 0) {
    std::memcpy(out.data(), buf_.data() + pos_, from_buffer);
    pos_ += from_buffer;
    out = out.subspan(from_buffer);
  }
  while (!out.empty()) {
    // The buffer is empty here.
    pos_ = end_ = 0;
    if (out.size() >= capacity_) {
      MEROVANE_ASSIGN_OR_RETURN(auto n, read_some(out.data(), out.size()));
      out = out.subspan(n);
      continue;
    }
    MEROVANE_TRY(map_once(buf_, capacity_));
    MEROVANE_ASSIGN_OR_RETURN(auto n, read_some(buf_.data(), buf_.size()));
    end_ = n;
    const std::size_t take = std::min(out.size(), end_);
    std::memcpy(out.data(), buf_.data(), take);
    pos_ = take;
    out = out.subspan(take);
  }
  return ok_result();
}

// ---- PacketWriter ----

PacketWriter::PacketWriter(UniqueFd fd, std::size_t capacity) : fd_(std::move(fd)), capacity_(capacity) {}

Result<void> PacketWriter::send_all(std::span<const std::uint8_t> bytes) {
  return send_gather(fd_.get(), bytes, {}, sends_);
}

Result<void> PacketWriter::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return ok_result();
  if (bytes.size() >= capacity_) {
    // What is buffered leaves first, in the same call, then the bytes
    // themselves without a copy.
    auto r = send_gather(fd_.get(), {buf_.data(), len_}, bytes, sends_);
    // Emptied after a failure too: part of it may have been sent, and sending it again would
    // garble the stream.
    len_ = 0;
    return r;
  }
  // An exact fit stays buffered: with a capacity of 100 and 60 held, 40 more bytes are appended,
  // while 41 flush first.
  if (capacity_ - len_ < bytes.size()) MEROVANE_TRY(flush());
  MEROVANE_TRY(map_once(buf_, capacity_));
  std::memcpy(buf_.data() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
  return ok_result();
}

Result<void> PacketWriter::flush() {
  if (len_ == 0) return ok_result();
  auto r = send_all({buf_.data(), len_});
  len_ = 0;
  return r;
}

// ---- packets ----

Result<Packet> read_packet(PacketReader& reader, std::uint32_t max_payload) {
  std::uint32_t length = 0;
  Packet p;
  if (reader.buffered() >= kPacketHeaderSize) {
    p = decode_header(reader.peek().data(), length);
    reader.consume(kPacketHeaderSize);
  } else {
    std::array<std::uint8_t, kPacketHeaderSize> h{};
    MEROVANE_TRY(reader.read_exact(h));
    p = decode_header(h.data(), length);
  }
  // Comes before the resize, so an announced length cannot cause an allocation above max_payload.
  if (length > max_payload) return Error("packet too large");
  p.payload.resize(length);
  MEROVANE_TRY(reader.read_exact(p.payload));
  return p;
}

Result<void> write_packet(PacketWriter& writer, const Packet& packet) {
  const auto header = encode_header(packet);
  MEROVANE_TRY(writer.write(header));
  MEROVANE_TRY(writer.write(packet.payload));
  return writer.flush();
}

PacketWriter connection_writer(UniqueFd fd) { return PacketWriter(std::move(fd), kConnectionBufferSize); }

void packet_writer_loop(Receiver<Packet> queue, PacketWriter writer, LinkFlag alive, const PacketDone& done) {
  while (auto packet = queue.recv()) {
    const bool ok = write_packet(writer, *packet).ok();
    const PacketKind kind = static_cast<PacketKind>(packet->kind);
    const std::size_t size = packet->payload.size();
    packet.reset();  // the payload goes before the next wait
    if (done) done(kind, size);
    if (!ok) break;  // the phone is gone; the cleared flag tells the session
  }
  alive->store(false, std::memory_order_release);
  ::shutdown(writer.fd(), SHUT_RDWR);
  (void)writer.flush();
  writer.close();
  queue.close();
}

}  // namespace merovane
