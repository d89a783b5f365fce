#include "server/connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "base/mutex.h"
#include "core/core_state.h"
#include "wire/handshake_records.h"
#include "server/hello_reply.h"
#include "server/media_session.h"
#include "wire/packet_io.h"
#include "server/pairing.h"
#include "server/peer_address.h"
#include "transfer/transfer_connection.h"

namespace merovane {

namespace {

constexpr int kReceiveBuffer = 4194304;
constexpr int kSendBuffer = 1048576;

Result<void> set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return errno_error(errno);
  return ok_result();
}

Result<void> set_socket_options(int fd) {
  MEROVANE_TRY(set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1));
  // The buffer sizes and keep-alive are wishes; the connection works without.
  (void)set_int_option(fd, SOL_SOCKET, SO_RCVBUF, kReceiveBuffer);
  (void)set_int_option(fd, SOL_SOCKET, SO_SNDBUF, kSendBuffer);
  (void)set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  // Bounds a single blocking read; the reader's deadline bounds the Hello as a whole.
  timeval tv{};
  tv.tv_sec = kHelloTimeoutSeconds;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return errno_error(errno);
  return ok_result();
}

// The copy gets a number of 3 or more, clear of the standard streams. It refers to the same
// socket, so options set earlier hold for it too.
Result<UniqueFd> duplicate(int fd) {
  UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!dup) return errno_error(errno);
  return dup;
}

}  // namespace

Result<void> handle_connection(std::shared_ptr<CoreState> core, UniqueFd socket, HandshakeSlot slot) {
  // A local, so that it is given back before the socket (a parameter)
  // closes: the accept loop may shut down the socket of a place it holds.
  HandshakeSlot place = std::move(slot);
  // A peer that trickles its Hello a byte at a time must not keep the
  // connection past the one deadline by resetting a per-read time-out.
  const MonoTime hello_deadline =
      place.taken_at().value_or(core->clock->now()) + std::chrono::seconds(kHelloTimeoutSeconds);
  MEROVANE_ASSIGN_OR_RETURN(auto peer, peer_address(socket.get()));
  MEROVANE_TRY(set_socket_options(socket.get()));

  MEROVANE_ASSIGN_OR_RETURN(auto reader_fd, duplicate(socket.get()));
  MEROVANE_ASSIGN_OR_RETURN(auto writer_fd, duplicate(socket.get()));
  PacketReader reader(std::move(reader_fd));
  PacketWriter writer = connection_writer(std::move(writer_fd));

  reader.set_deadline(hello_deadline, core->clock);
  auto first = read_packet(reader, kMaxHelloPayload);
  reader.set_deadline(std::nullopt);
  place.release();
  if (!first.ok()) return std::move(first).take_error();
  if (!first->is(PacketKind::Hello)) return Error("expected HELLO");
  MEROVANE_ASSIGN_OR_RETURN(auto hello, read_hello(first->payload));

  if (hello.is_transfer()) {
    MEROVANE_TRY(authenticate_hello(*core, peer, hello, writer));
    std::string pc_name;
    {
      MutexLock lock(core->settings_mutex);
      pc_name = core->settings.pc_name;
    }
    MEROVANE_TRY(write_packet(
        writer, Packet::json(PacketKind::HelloReply, transfer_accept_reply(pc_name, core->device_id))));
    return run_transfer_session(share_transfer(std::move(core)), std::move(socket), std::move(reader), std::move(writer));
  }

  if (core->media_busy.exchange(true)) {
    return write_packet(writer, Packet::json(PacketKind::HelloReply, busy_reply()));
  }
  // A refused phone that tries again the moment it has its reply (the right
  // PIN after a typo) must not find the session place still taken by itself.
  MEROVANE_TRY(authenticate_hello(*core, peer, hello, writer, [&core] { core->media_busy.store(false); }));
  auto result = run_media_session(core, std::move(socket), std::move(reader), std::move(writer),
                                  std::move(hello), peer);
  end_media_session(*core);
  core->media_busy.store(false);
  return result;
}

}  // namespace merovane
