#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/fd.h"
#include "base/result.h"
#include "wire/connection_buffer.h"
#include "wire/packet.h"

namespace merovane {

// Buffer size of a connection's reader and of its writer.
inline constexpr std::size_t kConnectionBufferSize = 262144;

// Shared "the writer thread still runs" flag of one connection; the writer
// clears it (release) when it stops.
using LinkFlag = std::shared_ptr<std::atomic<bool>>;

// The 14 header bytes of `p`: kind, flags, payload length (u32) and
// timestamp (u64), big-endian.
std::array<std::uint8_t, kPacketHeaderSize> encode_header(const Packet& p);

// A time as the 8 big-endian bytes of a Ping or Pong payload, and back
// (`bytes` must hold 8).
std::vector<std::uint8_t> be64_bytes(std::uint64_t v);
std::uint64_t be64_value(std::span<const std::uint8_t> bytes);

// A buffered reader over a connection's descriptor (a duplicate of the
// socket). Owned and used by one thread. The buffer is mapped at the first
// read, so a connection that never sends costs none of it.
class PacketReader {
 public:
  explicit PacketReader(UniqueFd fd, std::size_t capacity = kConnectionBufferSize);

  // Fills `out` completely: from the buffer first, then by reading; requests
  // at least as large as the buffer bypass it. A signal-interrupted read is
  // retried; end of stream before the last byte is "failed to fill whole
  // buffer"; any other failure (the receive time-out included) is the
  // system's error. An empty `out` reads nothing.
  Result<void> read_exact(std::span<std::uint8_t> out);

  // Bounds every read that follows, however many there are, by one point in
  // time on `clock`; past it a read fails as an expired receive time-out
  // does (EAGAIN). nullopt lifts the bound.
  void set_deadline(std::optional<MonoTime> deadline, std::shared_ptr<const Clock> clock = steady_clock_source()) {
    deadline_ = deadline;
    clock_ = std::move(clock);
  }

  // Bytes received but not yet taken.
  std::size_t buffered() const { return end_ - pos_; }
  // The unread bytes in place; consume() takes n of them.
  std::span<const std::uint8_t> peek() const { return {buf_.data() + pos_, end_ - pos_}; }
  void consume(std::size_t n) { pos_ += n; }

  // Read calls made so far, for tests and benchmarks.
  std::uint64_t reads() const { return reads_; }
  int fd() const { return fd_.get(); }

 private:
  Result<std::size_t> read_some(std::uint8_t* dst, std::size_t n);
  Result<void> wait_readable() const;

  UniqueFd fd_;
  std::size_t capacity_;
  ConnectionBuffer buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t reads_ = 0;
  std::optional<MonoTime> deadline_;
  std::shared_ptr<const Clock> clock_;
};

// A buffered writer over a connection's descriptor. Every send uses
// MSG_NOSIGNAL, so a peer that has gone yields an error, never SIGPIPE.
// Dropping it closes the descriptor without flushing. The buffer is mapped
// at the first write that needs it.
class PacketWriter {
 public:
  explicit PacketWriter(UniqueFd fd, std::size_t capacity = kConnectionBufferSize);
  PacketWriter(PacketWriter&&) noexcept = default;
  PacketWriter& operator=(PacketWriter&&) noexcept = default;

  // Appends to the buffer, sending it first when `bytes` do not fit; data at
  // least as large as the whole buffer goes straight to the socket. Empty
  // `bytes` change nothing.
  Result<void> write(std::span<const std::uint8_t> bytes);
  // Sends everything buffered.
  Result<void> flush();

  std::size_t buffered() const { return len_; }
  // Send calls made so far, for tests and benchmarks.
  std::uint64_t sends() const { return sends_; }
  int fd() const { return fd_.get(); }
  // Closes the descriptor now; buffered bytes are discarded.
  void close() { fd_.reset(); }

 private:
  Result<void> send_all(std::span<const std::uint8_t> bytes);

  UniqueFd fd_;
  std::size_t capacity_;
  ConnectionBuffer buf_;
  std::size_t len_ = 0;
  std::uint64_t sends_ = 0;
};

// Reads one whole packet. A header announcing more than `max_payload` bytes
// (16 MiB unless a caller asks for less) fails with "packet too large" once
// the header is consumed and before any payload byte is read; every caller
// then ends the connection.
Result<Packet> read_packet(PacketReader& reader, std::uint32_t max_payload = kMaxPayload);

// Writes header and payload and flushes; the first error is returned.
Result<void> write_packet(PacketWriter& writer, const Packet& packet);

// The writer of an accepted connection, over a duplicate of its socket.
PacketWriter connection_writer(UniqueFd fd);

// Told the kind and payload size of each packet the writer thread is done
// with (written, or failed to write), once its payload has been freed.
using PacketDone = std::function<void(PacketKind, std::size_t)>;

// Body of a connection's writer thread, from then on the only writer of the
// socket: writes every queued packet until the queue's senders are all gone
// or a write fails (dropped silently); then clears `alive`, shuts the socket
// down both ways (which also ends a read blocked on a duplicate of it),
// closes the writer and drops the queue.
void packet_writer_loop(Receiver<Packet> queue, PacketWriter writer, LinkFlag alive, const PacketDone& done = {});

}  // namespace merovane
