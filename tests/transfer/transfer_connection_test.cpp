#include "transfer/transfer_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/big_endian.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "core/core_state.h"
#include "testkit/temp_dir.h"
#include "transfer/transfer_state.h"
#include "transfer_fixture.h"

namespace merovane {
namespace {

using testing_transfer::payload_text;
using testing_transfer::TransferFixture;
using namespace std::chrono_literals;

// One transfer connection over a socket pair. The phone's side is played
// by the test: deliver() hands the loop a packet (one byte on the socket
// wakes its read, so a shutdown of the socket ends it like a real read), and
// what the PC writes is collected from the packet queue.
class Connection {
 public:
  explicit Connection(std::shared_ptr<CoreState> core) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    pc_fd_ = fds[0];
    phone_ = UniqueFd(fds[1]);
    thread_ = std::thread([this, core] {
      PacketSource read = [this]() -> Result<Packet> {
        char b = 0;
        const ssize_t n = ::recv(pc_fd_, &b, 1, 0);
        if (n != 1) return Error(n == 0 ? "failed to fill whole buffer" : errno_text(errno));
        std::lock_guard lock(mutex_);
        Packet p = std::move(inbox_.front());
        inbox_.pop_front();
        return p;
      };
      // Like the real writer it ends when the last sender is gone, which the
      // connection's end waits for.
      StartWriter writer = [out = out_](Receiver<Packet> rx, RunningFlag running) {
        auto rx_box = std::make_shared<Receiver<Packet>>(std::move(rx));
        return spawn_thread("test-writer", [out, rx_box, running] {
          while (auto p = rx_box->recv()) {
            std::unique_lock lock(out->mutex);
            out->packets.push_back(std::move(*p));
            out->cv.notify_all();
            out->cv.wait(lock, [&] { return !out->held; });
          }
          running->store(false);
        });
      };
      result_ = run_transfer_connection(share_transfer(core), UniqueFd(pc_fd_), read, writer);
      std::lock_guard lock(mutex_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Connection() {
    phone_.reset();
    if (thread_.joinable()) thread_.join();
  }

  void deliver(Packet p) {
    {
      std::lock_guard lock(mutex_);
      inbox_.push_back(std::move(p));
    }
    ASSERT_EQ(::send(phone_.get(), "x", 1, MSG_NOSIGNAL), 1);
  }
  // Waits for the connection's end and returns its result.
  Result<void> wait_end() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return ended_; }));
    return ended_ ? result_ : Result<void>(Error("still running"));
  }
  // Waits until a written packet of `kind` appears; returns it.
  std::optional<Packet> wait_written(PacketKind kind, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(out_->mutex);
    std::optional<Packet> found;
    out_->cv.wait_for(lock, timeout, [&] {
      for (auto& p : out_->packets) {
        if (p.is(kind)) {
          found = p;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // While held, the writer takes no more packets, as a phone that reads
  // nothing; the queue fills and the batch sender waits.
  void hold_writer(bool held) {
    std::lock_guard lock(out_->mutex);
    out_->held = held;
    out_->cv.notify_all();
  }
  std::vector<Packet> all_written() {
    std::lock_guard lock(out_->mutex);
    return out_->packets;
  }
  int pc_fd() const { return pc_fd_; }

 private:
  int pc_fd_ = -1;
  UniqueFd phone_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Packet> inbox_;
  bool ended_ = false;
  Result<void> result_;
  std::thread thread_;
  struct Written {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Packet> packets;
    bool held = false;
  };
  std::shared_ptr<Written> out_ = std::make_shared<Written>();
};

class TransferConnection : public TransferFixture {
 protected:
  TransferConnection() { core->settings.receive_dir = dir.str(); }
  // Polls the snapshot, because the link is published on the connection's thread some time after
  // the Connection object exists.
  bool wait_connected() {
    const auto deadline = mono_now() + 5s;
    while (mono_now() < deadline) {
      if (core->transfer.snapshot().find("connected")->as_bool()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Condenses events to short strings such as "up" or "in-b active" and leaves out other kinds,
  // such as messages. It empties the recorded list, so a second call returns only what happened
  // since the first.
  std::vector<std::string> link_events() {
    std::vector<std::string> out;
    for (const auto& e : take_events()) {
      if (e.find("kind")->as_string() == "link") out.push_back(e.find("connected")->as_bool() ? "up" : "down");
      if (e.find("kind")->as_string() == "item") {
        const auto& item = *e.find("item");
        out.push_back(item.find("id")->as_string() + " " + item.find("state")->as_string());
      }
    }
    return out;
  }
  // Announces one file. The connection reports the batch under the item id "in-" plus the batch
  // name, so begin("b", 10) shows up as "in-b".
  Packet begin(const std::string& batch, std::uint64_t size) {
    json::Value v = json::Value::object();
    v.set("batch", batch);
    v.set("path", "f.bin");
    v.set("size", size);
    return Packet::json(PacketKind::FileBegin, v);
  }
  testkit::TempDir dir;
};

TEST_F(TransferConnection, ByeEndsTheLinkAndFailsWhatWasActive) {
  Connection c(core);
  ASSERT_TRUE(wait_connected());
  ASSERT_TRUE(core->transfer.send_text("hi").ok());
  ASSERT_TRUE(c.wait_written(PacketKind::Text));
  c.deliver(begin("b", 10));
  while (!core->transfer.modify_item("in-b", [](TransferItem&) {})) std::this_thread::sleep_for(1ms);
  timeval tv{};
  socklen_t len = sizeof tv;
  // The receive timeout is read back from the connection's own socket, so this must happen while
  // the connection still runs and the number still refers to that socket.
  ASSERT_EQ(::getsockopt(c.pc_fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 30);
  c.deliver(Packet::make(PacketKind::Bye, {}));
  EXPECT_TRUE(c.wait_end().ok());
  // The order matters: the unfinished batch is failed first, and the link is reported down last.
  // The text sent earlier adds nothing, because link_events() skips message events.
  EXPECT_EQ(link_events(), (std::vector<std::string>{"up", "in-b active", "in-b active", "in-b failed", "down"}));
  // modify_item with a function that does nothing serves as a lookup throughout these tests. Its
  // result tests false while the id is unknown, which is what the waiting loops rely on.
  EXPECT_EQ(*core->transfer.modify_item("in-b", [](TransferItem&) {})->error, "disconnected");
  {
    MutexLock lock(core->transfer.link_mutex);
    EXPECT_FALSE(core->transfer.link.has_value());
  }
  {
    MutexLock lock(core->transfer.wake_mutex);
    EXPECT_FALSE(core->transfer.wake_tx.has_value());
  }
  // The batch announced 10 bytes and got none, so not even a partial file may stay behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(TransferConnection, ANewerConnectionReplacesTheOlder) {
  auto first = std::make_unique<Connection>(core);
  ASSERT_TRUE(wait_connected());
  first->deliver(begin("b1", 10));
  while (!core->transfer.modify_item("in-b1", [](TransferItem&) {})) std::this_thread::sleep_for(1ms);
  Connection second(core);
  EXPECT_FALSE(first->wait_end().ok());  // its socket was shut down
  ASSERT_TRUE(wait_connected());
  // A link's "up" goes out just after it is published: wait for both.
  std::vector<std::string> events;
  for (const auto deadline = mono_now() + 5s; mono_now() < deadline; std::this_thread::sleep_for(1ms)) {
    for (auto& e : link_events()) events.push_back(std::move(e));
    if (std::count(events.begin(), events.end(), "up") == 2) break;
  }
  EXPECT_EQ(std::count(events.begin(), events.end(), "up"), 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), "down"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "in-b1 failed"), 1);
  ASSERT_TRUE(core->transfer.send_text("to the second").ok());
  EXPECT_TRUE(second.wait_written(PacketKind::Text));
  first.reset();
  ASSERT_TRUE(core->transfer.snapshot().find("connected")->as_bool());
  second.deliver(Packet::make(PacketKind::Bye, {}));
  EXPECT_TRUE(second.wait_end().ok());
  EXPECT_EQ(link_events(), std::vector<std::string>{"down"});
}

// Closing the link from the PC's side shuts the socket down, so the blocked read fails and the
// result is an error. The link is still reported down exactly once.
TEST_F(TransferConnection, ClosingTheLinkEndsTheConnection) {
  Connection c(core);
  ASSERT_TRUE(wait_connected());
  close_transfer_link(core->transfer);
  EXPECT_FALSE(c.wait_end().ok());
  EXPECT_EQ(link_events(), (std::vector<std::string>{"up", "down"}));
}

TEST_F(TransferConnection, BatchesLeftQueuedAreSentByTheNextConnection) {
  std::ofstream(dir.path() / "left.txt") << "queued earlier";
  {
    Connection c(core);
    ASSERT_TRUE(wait_connected());
    c.deliver(Packet::make(PacketKind::Bye, {}));
    // Queued while the connection is going: the link may or may not still run.
    ASSERT_TRUE(c.wait_end().ok());
  }
  // Put the job in place the way queue_outgoing does, without a link.
  TransferItem item;
  item.id = "out-1-0";
  item.dir = "out";
  item.name = "left.txt";
  item.files = 1;
  // Matches the file's content: "queued earlier" is 6 + 1 + 7 = 14 bytes.
  item.bytes = 14;
  item.state = ItemState::Queued;
  core->transfer.upsert_item(item);
  // The same flag is registered under the item's id and placed in the job, so a cancel looked up
  // by id reaches the queued work.
  CancelFlag flag = core->transfer.insert_cancel_flag("out-1-0");
  {
    MutexLock lock(core->transfer.queue_mutex);
    core->transfer.queue.push_back(
        OutgoingJob{"out-1-0", {{(dir.path() / "left.txt").string(), "left.txt", 14}}, flag});
  }
  // Discards the events of the first connection and of the manual setup.
  take_events();
  Connection next(core);
  ASSERT_TRUE(next.wait_written(PacketKind::FileEnd, 900ms));  // before the 1 s wait: no wake-up from a command
  auto data = next.wait_written(PacketKind::FileData);
  EXPECT_EQ(payload_text(*data), "queued earlier");
  next.deliver(Packet::make(PacketKind::Bye, {}));
  ASSERT_TRUE(next.wait_end().ok());
  EXPECT_EQ(core->transfer.modify_item("out-1-0", [](TransferItem&) {})->state, ItemState::Done);
}

TEST_F(TransferConnection, SendsBatchesInQueueOrderAndObeysThePhonesCancel) {
  // More packets than the queue holds, so the first batch is still being
  // sent while the phone's Cancel arrives, however busy the machine is.
  std::ofstream(dir.path() / "big.bin") << std::string(12 * kFileChunk, 'b');
  std::ofstream(dir.path() / "small.txt") << "s";
  Connection c(core);
  ASSERT_TRUE(wait_connected());
  c.hold_writer(true);
  std::vector<std::string> ids;
  for (const char* name : {"big.bin", "small.txt", "small.txt"}) {
    auto id = core->transfer.queue_outgoing({(dir.path() / name).string()});
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  // The phone stops the second batch while it is still queued.
  c.deliver(Packet::json(PacketKind::Cancel, [&] {
    auto v = json::Value::object();
    v.set("batch", ids[1]);
    return v;
  }()));
  const auto flagged = [&] {
    const CancelFlag flag = core->transfer.find_cancel_flag(ids[1]);
    return flag && flag->load();
  };
  for (const auto until = mono_now() + 10s; !flagged() && mono_now() < until;) std::this_thread::sleep_for(1ms);
  c.hold_writer(false);
  const auto state = [&](const std::string& id) { return core->transfer.modify_item(id, [](TransferItem&) {})->state; };
  const auto deadline = mono_now() + 10s;
  while (state(ids[2]) != ItemState::Done && mono_now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(state(ids[0]), ItemState::Done);
  EXPECT_EQ(state(ids[1]), ItemState::Cancelled);
  EXPECT_EQ(state(ids[2]), ItemState::Done);
  c.deliver(Packet::make(PacketKind::Bye, {}));
  ASSERT_TRUE(c.wait_end().ok());
  std::vector<std::string> order;  // batch of each FileBegin and Cancel, in writing order
  for (const auto& p : c.all_written()) {
    if (!p.is(PacketKind::FileBegin) && !p.is(PacketKind::Cancel)) continue;
    auto v = json::parse(payload_text(p));
    order.push_back((p.is(PacketKind::Cancel) ? "cancel " : "") + v->find("batch")->as_string());
  }
  EXPECT_EQ(order, (std::vector<std::string>{ids[0], ids[1], "cancel " + ids[1], ids[2]}));
}

TEST_F(TransferConnection, PingsEveryThreeSeconds) {
  Connection c(core);
  const std::uint64_t start = now_us();
  // Together the two waits place the first ping between about 2.5 and 4 seconds after the start.
  // None may appear in the first wait.
  EXPECT_FALSE(c.wait_written(PacketKind::Ping, 2500ms));
  auto ping = c.wait_written(PacketKind::Ping, 1500ms);
  ASSERT_TRUE(ping);
  ASSERT_EQ(ping->payload.size(), 8u);
  const std::uint64_t sent = load_be64(ping->payload.data());
  // The payload is the sending time in microseconds, stored big-endian. The start time is read
  // just after the connection was created, so the ping may fall slightly less than 3 s after it;
  // the limit of 2.9 s allows for that.
  EXPECT_GE(sent, start + 2'900'000);
  EXPECT_LE(sent, now_us());
  c.deliver(Packet::make(PacketKind::Bye, {}));
  EXPECT_TRUE(c.wait_end().ok());
}

// Names of this process's threads that begin with `prefix`.
std::vector<std::string> threads_named(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread can end between the directory listing and this open. The read then fails and the
    // thread is skipped.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

TEST_F(TransferConnection, ItsThreadsAreGoneWhenItHasEnded) {
  Connection c(core);
  ASSERT_TRUE(wait_connected());
  // Sender and ping (the writer here is the test's), started after the link.
  const auto deadline = mono_now() + 5s;
  while (threads_named("xfer-").size() != 2 && mono_now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(threads_named("xfer-").size(), 2u);
  c.deliver(Packet::make(PacketKind::Bye, {}));
  ASSERT_TRUE(c.wait_end().ok());
  // Checked without polling: the connection has to wait for its threads before it returns, not
  // merely tell them to stop.
  EXPECT_EQ(threads_named("xfer-"), std::vector<std::string>{});
  EXPECT_EQ(threads_named("test-writer"), std::vector<std::string>{});
}

// A set-up step that fails undoes the ones before it: no link is left
// published for commands to queue into, no thread of the connection runs
// on, and the result is the step's error. A pipe in place of the socket
// makes the last step (the receive time-out) fail; a writer that cannot
// start fails the first.
TEST_F(TransferConnection, AFailedSetUpStepLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool writer_starts;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"receive time-out on a pipe", true, {"up", "down"}},
      {"writer that cannot start", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd other(fds[1]);
    auto writer_ended = std::make_shared<std::atomic<bool>>(false);
    StartWriter writer = [&c, writer_ended](Receiver<Packet> rx, RunningFlag) -> Result<JoinHandle> {
      if (!c.writer_starts) return Error("no thread for you");
      auto rx_box = std::make_shared<Receiver<Packet>>(std::move(rx));
      return spawn_thread("test-writer", [rx_box, writer_ended] {
        while (rx_box->recv()) {
        }
        writer_ended->store(true);
      });
    };
    PacketSource read = []() -> Result<Packet> { return Error("never read"); };
    const auto result = run_transfer_connection(share_transfer(core), UniqueFd(fds[0]), read, writer);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(writer_ended->load(), c.writer_starts);
    EXPECT_EQ(threads_named("xfer-"), std::vector<std::string>{});
    EXPECT_EQ(threads_named("test-writer"), std::vector<std::string>{});
    EXPECT_FALSE(core->transfer.snapshot().find("connected")->as_bool());
    {
      MutexLock lock(core->transfer.wake_mutex);
      EXPECT_FALSE(core->transfer.wake_tx.has_value());
    }
    EXPECT_EQ(link_events(), c.events);
    EXPECT_FALSE(core->transfer.send_text("after the failure").ok());
  }
}

// An older connection that ends after a newer one took its place (the newer
// one played here by its number, its item and its wake-up sender): the older
// end fails only its own unfinished batch and leaves the rest alone.
TEST_F(TransferConnection, AnOlderEndLeavesWhatTheNewerConnectionOwns) {
  Connection older(core);
  ASSERT_TRUE(wait_connected());
  older.deliver(begin("old", 10));
  while (!core->transfer.modify_item("in-old", [](TransferItem&) {})) std::this_thread::sleep_for(1ms);
  // fetch_add returns the old number, so one is added to get the new one. This comes before the
  // link is closed, so that the older connection finds a higher number than its own when it ends.
  const std::uint64_t newer = core->transfer.link_generation.fetch_add(1) + 1;
  auto wake = make_channel<TransferWake>(kTransferWakeCapacity);
  {
    MutexLock lock(core->transfer.wake_mutex);
    // The test keeps the receiving half in wake until it returns, so the channel stays open while
    // the older connection ends.
    core->transfer.wake_tx = wake.first;
  }
  TransferItem theirs;
  theirs.id = "in-new";
  theirs.dir = "in";
  theirs.state = ItemState::Active;
  // This number marks the item as the newer connection's. Without it the older end could not tell
  // the two active items apart.
  theirs.connection = newer;
  core->transfer.upsert_item(theirs);
  close_transfer_link(core->transfer);  // what the newer one's start does
  EXPECT_FALSE(older.wait_end().ok());
  const auto state = [&](const std::string& id) { return core->transfer.modify_item(id, [](TransferItem&) {})->state; };
  EXPECT_EQ(state("in-old"), ItemState::Failed);
  EXPECT_EQ(state("in-new"), ItemState::Active);
  {
    MutexLock lock(core->transfer.wake_mutex);
    // The older connection may clear the wake-up sender only if it is still its own. Losing this
    // one would leave the newer connection without wake-ups.
    EXPECT_TRUE(core->transfer.wake_tx.has_value());
  }
  const auto events = link_events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "down"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "in-new failed"), 0);
}

}  // namespace
}  // namespace merovane
