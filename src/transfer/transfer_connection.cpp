#include "transfer/transfer_connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "transfer/outgoing_batch.h"
#include "transfer/transfer_state.h"

namespace merovane {

namespace {

constexpr auto kSenderWait = std::chrono::seconds(1);
constexpr auto kPingPeriod = std::chrono::seconds(3);
constexpr auto kPingOffer = std::chrono::seconds(1);
constexpr int kReceiveTimeoutSeconds = 30;

Result<void> set_receive_timeout(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return errno_error(errno);
  return ok_result();
}

Packet ping_packet() {
  return Packet::make(PacketKind::Ping, be64_bytes(now_us()));
}

}  // namespace

std::vector<std::string> active_ids(const std::deque<TransferItem>& items, std::uint64_t connection) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (item.state == ItemState::Active && item.connection == connection) out.push_back(item.id);
  }
  return out;
}

void xfer_sender_loop(TransferState& t, Sender<Packet> tx, Receiver<TransferWake> wake, RunningFlag running,
                      std::uint64_t connection) {
  while (running->load(std::memory_order_acquire)) {
    std::optional<OutgoingJob> job;
    {
      MutexLock lock(t.queue_mutex);
      if (!t.queue.empty()) {
        job = std::move(t.queue.front());
        t.queue.pop_front();
      }
    }
    if (job) {
      if (!send_batch(t, tx, std::move(*job), running, connection) && !running->load()) break;
      continue;
    }
    RecvStatus status = RecvStatus::Empty;
    (void)wake.recv_timeout(kSenderWait, &status);
    if (status == RecvStatus::Disconnected) break;
  }
}

void xfer_ping_loop(TransferState& t, Sender<Packet> tx, RunningFlag running) {
  MonoTime next_ping = mono_now() + kPingPeriod;
  std::vector<std::string> due;
  // The pacer's wait also ends when held-back progress falls due, and when
  // the connection's end clears the flag and wakes it.
  while (t.progress.wait(next_ping, running, due)) {
    for (const auto& id : due) t.report_unreported(id);
    due.clear();
    if (mono_now() < next_ping) continue;
    Packet ping = ping_packet();
    (void)tx.send_timeout(ping, kPingOffer);  // dropped when not taken in time
    next_ping = mono_now() + kPingPeriod;
  }
}

Result<void> run_transfer_session(std::shared_ptr<TransferState> transfer, UniqueFd socket, PacketReader reader,
                                  PacketWriter writer) {
  PacketSource read = [&reader] { return read_packet(reader); };
  // Called once: the writer moves into its thread, which the connection's
  // end joins.
  StartWriter start_writer = [writer = std::move(writer)](Receiver<Packet> rx, RunningFlag running) mutable {
    return spawn_thread("xfer-writer", [rx = std::move(rx), writer = std::move(writer), running]() mutable {
      packet_writer_loop(std::move(rx), std::move(writer), running);
    });
  };
  return run_transfer_connection(std::move(transfer), std::move(socket), read, start_writer);
}

Result<void> run_transfer_connection(std::shared_ptr<TransferState> transfer, UniqueFd socket,
                                     const PacketSource& read, const StartWriter& start_writer) {
  TransferState& t = *transfer;
  close_transfer_link(t);
  // The counter's value while this connection is the newest; it also marks
  // the items this connection makes "active".
  const std::uint64_t connection = t.link_generation.fetch_add(1) + 1;
  const auto still_newest = [&] { return t.link_generation.load() == connection; };

  // Plain variables, not structured bindings: the thread bodies capture them.
  auto queue = make_channel<Packet>(kTransferQueueCapacity);
  Sender<Packet> tx = std::move(queue.first);
  RunningFlag running = std::make_shared<std::atomic<bool>>(true);
  auto writer = start_writer(std::move(queue.second), running);
  if (!writer.ok()) return std::move(writer).take_error();

  auto wake = make_channel<TransferWake>(kTransferWakeCapacity);
  Sender<TransferWake> wake_tx = std::move(wake.first);
  UniqueFd link_socket(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 3));
  if (!link_socket) return errno_error(errno);
  bool published = false;
  {
    // Both are published together under the link lock, and only while this
    // connection is the newest: two phones' connections starting at once
    // could otherwise leave the older one's link or wake-up sender in place
    // after the newer one's, or let an older end clear the newer's.
    MutexLock link_lock(t.link_mutex);
    if (still_newest()) {
      MutexLock wake_lock(t.wake_mutex);
      t.wake_tx = wake_tx;
      // An older link that slipped in after this connection's first step
      // ends as close_transfer_link would have ended it.
      if (t.link) ::shutdown(t.link->socket.get(), SHUT_RDWR);
      t.link = TransferLink{tx, running, std::move(link_socket)};
      published = true;
    }
  }
  if (published) {
    t.emit(link_event(true));
  } else {
    // A newer connection started meanwhile: this one is over before it ran.
    ::shutdown(socket.get(), SHUT_RDWR);
  }

  auto sender = spawn_thread("xfer-sender", [transfer, tx, wake_rx = std::move(wake.second), running,
                                             connection]() mutable {
    xfer_sender_loop(*transfer, std::move(tx), std::move(wake_rx), std::move(running), connection);
  });
  if (!sender.ok()) return std::move(sender).take_error();
  (void)wake_tx.try_send(TransferWake{});
  auto ping = spawn_thread("xfer-ping", [transfer, tx, running]() mutable {
    xfer_ping_loop(*transfer, std::move(tx), std::move(running));
  });
  if (!ping.ok()) return std::move(ping).take_error();
  MEROVANE_TRY(set_receive_timeout(socket.get(), kReceiveTimeoutSeconds));

  Result<void> result = transfer_receive_loop(t, read, tx, connection);

  running->store(false, std::memory_order_release);
  {
    MutexLock link_lock(t.link_mutex);
    if (still_newest()) {
      t.link.reset();
      MutexLock wake_lock(t.wake_mutex);
      t.wake_tx.reset();
    } else if (t.link && t.link->running == running) {
      t.link.reset();  // never left behind: its sender would keep the writer waiting
    }
  }
  ::shutdown(socket.get(), SHUT_RDWR);  // a failure is ignored
  tx = Sender<Packet>();
  (void)wake_tx.try_send(TransferWake{});
  sender->join();
  // The connection's other threads end now, not a ping period later: the
  // ping thread leaves its wait, and with its sender gone the writer has no
  // sender left (or its next write fails on the shut-down socket).
  t.progress.wake_all();
  ping->join();
  writer->join();

  // Only what this connection made "active": a newer connection's items
  // are its own to end.
  std::vector<std::string> ids;
  {
    MutexLock lock(t.items_mutex);
    ids = active_ids(t.items, connection);
  }
  for (const auto& id : ids) {
    bool failed = false;
    auto copy = t.modify_item(id, [&](TransferItem& item) {
      if (item.state != ItemState::Active || item.connection != connection) return;
      item.state = ItemState::Failed;
      // An incoming batch that already lost a file keeps that first error.
      if (!item.error) item.error = "disconnected";
      failed = true;
    });
    if (failed) t.report_item(*copy);
  }
  if (still_newest()) t.emit(link_event(false));
  return result;
}

}  // namespace merovane
