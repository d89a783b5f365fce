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

namespace {

// One transfer connection's share of the shared state and its threads.
// Whatever set-up got done, the destructor undoes: it withdraws the link it
// published (unless a newer connection's replaced it), stops and joins the
// threads it started and ends the items it made "active", so a failed step
// leaves nothing of the connection behind.
class LiveConnection {
 public:
  LiveConnection(std::shared_ptr<TransferState> transfer, int socket)
      : transfer_(std::move(transfer)),
        t_(*transfer_),
        socket_(socket),
        // The counter's value while this connection is the newest; it also
        // marks the items this connection makes "active".
        connection_(t_.link_generation.fetch_add(1) + 1) {}
  LiveConnection(const LiveConnection&) = delete;
  LiveConnection& operator=(const LiveConnection&) = delete;
  ~LiveConnection() { tear_down(); }

  std::uint64_t connection() const { return connection_; }
  Sender<Packet>& tx() { return tx_; }

  // The writer, the published link and wake-up sender, the sender and ping
  // threads and the receive time-out, in that order; the first failure ends
  // it with its error.
  Result<void> set_up(const StartWriter& start_writer);

 private:
  bool still_newest() const { return t_.link_generation.load() == connection_; }
  Result<void> publish();
  Result<void> start_sender();
  Result<void> start_ping();
  void tear_down();

  std::shared_ptr<TransferState> transfer_;
  TransferState& t_;
  int socket_;
  const std::uint64_t connection_;
  Sender<Packet> tx_;
  RunningFlag running_ = std::make_shared<std::atomic<bool>>(true);
  Sender<TransferWake> wake_tx_;
  Receiver<TransferWake> wake_rx_;
  JoinHandle writer_;
  JoinHandle sender_;
  JoinHandle ping_;
  bool published_ = false;
};

Result<void> LiveConnection::set_up(const StartWriter& start_writer) {
  auto queue = make_channel<Packet>(kTransferQueueCapacity);
  tx_ = std::move(queue.first);
  MEROVANE_ASSIGN_OR_RETURN(writer_, start_writer(std::move(queue.second), running_));

  auto wake = make_channel<TransferWake>(kTransferWakeCapacity);
  wake_tx_ = std::move(wake.first);
  wake_rx_ = std::move(wake.second);
  MEROVANE_TRY(publish());
  MEROVANE_TRY(start_sender());
  (void)wake_tx_.try_send(TransferWake{});
  MEROVANE_TRY(start_ping());
  return set_receive_timeout(socket_, kReceiveTimeoutSeconds);
}

Result<void> LiveConnection::publish() {
  UniqueFd link_socket(::fcntl(socket_, F_DUPFD_CLOEXEC, 3));
  if (!link_socket) return errno_error(errno);
  {
    // Both are published together under the link lock, and only while this
    // connection is the newest: two phones' connections starting at once
    // could otherwise leave the older one's link or wake-up sender in place
    // after the newer one's, or let an older end clear the newer's.
    MutexLock link_lock(t_.link_mutex);
    if (still_newest()) {
      MutexLock wake_lock(t_.wake_mutex);
      t_.wake_tx = wake_tx_;
      // An older link that slipped in after this connection's first step
      // ends as close_transfer_link would have ended it.
      if (t_.link) ::shutdown(t_.link->socket.get(), SHUT_RDWR);
      t_.link = TransferLink{tx_, running_, std::move(link_socket)};
      published_ = true;
    }
  }
  if (published_) {
    t_.emit(link_event(true));
  } else {
    // A newer connection started meanwhile: this one is over before it ran.
    ::shutdown(socket_, SHUT_RDWR);
  }
  return ok_result();
}

Result<void> LiveConnection::start_sender() {
  auto body = [transfer = transfer_, tx = tx_, wake_rx = std::move(wake_rx_), running = running_,
               connection = connection_]() mutable {
    xfer_sender_loop(*transfer, std::move(tx), std::move(wake_rx), std::move(running), connection);
  };
  MEROVANE_ASSIGN_OR_RETURN(sender_, spawn_thread("xfer-sender", std::move(body)));
  return ok_result();
}

Result<void> LiveConnection::start_ping() {
  auto body = [transfer = transfer_, tx = tx_, running = running_]() mutable {
    xfer_ping_loop(*transfer, std::move(tx), std::move(running));
  };
  MEROVANE_ASSIGN_OR_RETURN(ping_, spawn_thread("xfer-ping", std::move(body)));
  return ok_result();
}

void LiveConnection::tear_down() {
  running_->store(false, std::memory_order_release);
  // Unpublished, the link and wake-up sender in place are an older
  // connection's, which close_transfer_link has already ended.
  if (published_) {
    MutexLock link_lock(t_.link_mutex);
    if (still_newest()) {
      t_.link.reset();
      MutexLock wake_lock(t_.wake_mutex);
      t_.wake_tx.reset();
    } else if (t_.link && t_.link->running == running_) {
      t_.link.reset();  // never left behind: its sender would keep the writer waiting
    }
  }
  ::shutdown(socket_, SHUT_RDWR);  // a failure is ignored
  tx_ = Sender<Packet>();
  (void)wake_tx_.try_send(TransferWake{});
  wake_tx_ = Sender<TransferWake>();
  if (sender_.joinable()) sender_.join();
  // The connection's other threads end now, not a ping period later: the
  // ping thread leaves its wait, and with its sender gone the writer has no
  // sender left (or its next write fails on the shut-down socket).
  t_.progress.wake_all();
  if (ping_.joinable()) ping_.join();
  if (writer_.joinable()) writer_.join();

  // Only what this connection made "active": a newer connection's items
  // are its own to end.
  std::vector<std::string> ids;
  {
    MutexLock lock(t_.items_mutex);
    ids = active_ids(t_.items, connection_);
  }
  for (const auto& id : ids) {
    bool failed = false;
    auto copy = t_.modify_item(id, [&](TransferItem& item) {
      if (item.state != ItemState::Active || item.connection != connection_) return;
      item.state = ItemState::Failed;
      // An incoming batch that already lost a file keeps that first error.
      if (!item.error) item.error = "disconnected";
      failed = true;
    });
    if (failed) t_.report_item(*copy);
  }
  if (published_ && still_newest()) t_.emit(link_event(false));
}

}  // namespace

Result<void> run_transfer_connection(std::shared_ptr<TransferState> transfer, UniqueFd socket,
                                     const PacketSource& read, const StartWriter& start_writer) {
  close_transfer_link(*transfer);
  TransferState& t = *transfer;
  LiveConnection live(std::move(transfer), socket.get());
  MEROVANE_TRY(live.set_up(start_writer));
  return transfer_receive_loop(t, read, live.tx(), live.connection());
}

}  // namespace merovane
