// The transfer connection over real loopback TCP, with the real framing on
// the PC's side and the simulated phone (its own framing) on the other.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/mutex.h"
#include "core/core_state.h"
#include "wire/packet_io.h"
#include "testkit/phone_sim.h"
#include "file_helpers.h"
#include "random_batch.h"
#include "testkit/temp_dir.h"
#include "transfer/transfer_connection.h"
#include "transfer/transfer_state.h"
#include "transfer_fixture.h"

namespace merovane {
namespace {

using testing_transfer::pattern;
using testing_transfer::slurp;
using testing_transfer::tree;
using testing_transfer::obj;
using testing_transfer::TransferFixture;
using testkit::PhoneSim;
using testkit::SimPacket;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every connect() adds a thread that runs one session against the shared core and stores files in
// inbox. A test has to end the phone's side, with Bye, a close or a write shutdown, before it
// joins, because the join waits until the session function returns.
class TransferSession : public TransferFixture {
 protected:
  TransferSession() {
    core->settings.receive_dir = inbox.str();
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still zero here, so the kernel picks a free one. It is read back
    // with getsockname below, which lets several test processes run side by side without agreeing
    // on a port.
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // The session threads use this fixture and its core, so they must be finished before any member
  // goes. Destroying a thread that is still joinable would also end the whole process.
  ~TransferSession() override { join_sessions(); }

  // A phone whose connection runs as the transfer connection, as
  // handle_connection hands it over after the HelloReply.
  PhoneSim connect() {
    // The kernel completes the loopback connection from the listen backlog, so a single thread can
    // connect first and accept afterwards.
    auto phone = PhoneSim::connect(port_);
    EXPECT_TRUE(phone.ok());
    UniqueFd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Reader and writer each get a descriptor of their own for the same socket, so each owner can
    // close its copy without closing another's number. The 3 keeps the copies clear of the
    // standard streams.
    UniqueFd rd(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 3));
    UniqueFd wr(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 3));
    // The lambda is mutable because the captured descriptors are moved on into the session, which
    // can happen just once.
    sessions_.emplace_back([this, s = std::move(socket), r = std::move(rd), w = std::move(wr)]() mutable {
      (void)run_transfer_session(share_transfer(core), std::move(s), PacketReader(std::move(r)), connection_writer(std::move(w)));
    });
    // Tests may send from the PC side right after connect(), so the link has to be up first. The
    // wait ends at once if an earlier link still shows as connected; a test that reconnects
    // therefore joins the earlier session beforehand. Running out of time is not reported here and
    // shows up in the test's own checks.
    const auto deadline = mono_now() + 5s;
    while (!core->transfer.snapshot().find("connected")->as_bool() && mono_now() < deadline) std::this_thread::sleep_for(1ms);
    return std::move(phone).value();
  }
  // Clearing the list makes a second call harmless, which matters because tests join in their body
  // and the destructor joins again.
  void join_sessions() {
    for (auto& t : sessions_) t.join();
    sessions_.clear();
  }
  // Reads an item through a change that does nothing. The result is empty when no item with that
  // id is listed.
  std::optional<TransferItem> item(const std::string& id) { return core->transfer.modify_item(id, [](TransferItem&) {}); }
  // An item that is not listed yet counts as not there yet, not as a failure. The state is sampled
  // every 2 ms, so one that is passed through quickly can be missed; wait for states that last.
  bool wait_state(const std::string& id, ItemState state, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = mono_now() + timeout;
    while (mono_now() < deadline) {
      if (auto i = item(id); i && i->state == state) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // The walk covers subdirectories as well, since batches can create them. Tests call this after
  // join_sessions(), when no session is changing the tree any more.
  std::vector<std::string> part_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(inbox.path())) {
      if (e.path().string().ends_with(".merovane-part")) out.push_back(e.path().string());
    }
    return out;
  }

  // Serves as the receive directory in the core's settings, while outbox holds the files that
  // tests queue for sending.
  testkit::TempDir inbox;
  testkit::TempDir outbox;

 private:
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> sessions_;
};

TEST_F(TransferSession, TextsBothWays) {
  PhoneSim phone = connect();
  ASSERT_TRUE(phone.send_json(PacketKind::Text, obj({{"text", "from the phone"}})).ok());
  const auto deadline = mono_now() + 5s;
  // The phone's text must be recorded before the PC sends its own. Messages are listed newest
  // first, so only this order puts the PC's text at index 0 and the phone's at index 1.
  while (core->transfer.snapshot().find("messages")->as_array().empty() && mono_now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(core->transfer.send_text("  from the PC ").ok());
  auto text = phone.read_kind(PacketKind::Text);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->text(), R"({"text":"from the PC"})");
  ASSERT_TRUE(phone.send(PacketKind::Bye).ok());
  join_sessions();
  const auto messages = core->transfer.snapshot().find("messages")->as_array();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].find("text")->as_string(), "from the PC");
  EXPECT_EQ(messages[1].find("text")->as_string(), "from the phone");
  EXPECT_EQ(messages[1].find("dir")->as_string(), "in");
}

TEST_F(TransferSession, FolderGoesOutInNameOrderInMebibyteChunks) {
  const fs::path photos = outbox.path() / "Photos";
  fs::create_directories(photos / "sub");
  // b.jpg is written before a.jpg, so the expected order cannot come from the order of creation.
  // Its size of one chunk plus 5 bytes must give two data packets, 1048576 and 5.
  std::ofstream(photos / "b.jpg", std::ios::binary) << pattern(kFileChunk + 5, 2);
  std::ofstream(photos / "a.jpg", std::ios::binary) << pattern(10, 1);
  std::ofstream(photos / "sub" / "c.jpg", std::ios::binary) << pattern(0, 3);
  // The link is neither sent nor counted: batch_files stays 3 although the folder tree has four
  // entries besides the subfolder.
  fs::create_symlink(photos / "a.jpg", photos / "alias.jpg");
  PhoneSim phone = connect();
  auto id = core->transfer.queue_outgoing({photos.string()});
  ASSERT_TRUE(id.ok());
  std::vector<std::string> seen;
  std::map<std::string, std::string> got;
  std::string current;
  for (;;) {
    auto p = phone.read(5s);
    ASSERT_TRUE(p.ok()) << p.error().message();
    if (p->is(PacketKind::FileBegin)) {
      const auto v = p->json();
      current = v.find("path")->as_string();
      EXPECT_EQ(v.find("batch")->as_string(), *id);
      EXPECT_EQ(v.find("batch_files")->as_u64(), 3u);
      EXPECT_EQ(v.find("batch_name")->as_string(), "Photos");
      seen.push_back("begin " + current);
    } else if (p->is(PacketKind::FileData)) {
      seen.push_back("data " + std::to_string(p->payload.size()));
      got[current] += p->text();
    } else if (p->is(PacketKind::FileEnd)) {
      seen.push_back("end");
      // FileEnd is matched with the path of the last FileBegin. The empty c.jpg sorts last and
      // gets a begin and an end with no data between them, so its end closes the batch.
      if (current == "Photos/sub/c.jpg") break;
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"begin Photos/a.jpg", "data 10", "end", "begin Photos/b.jpg",
                                            "data 1048576", "data 5", "end", "begin Photos/sub/c.jpg", "end"}));
  // Comparing inside EXPECT_TRUE keeps a failure from printing a megabyte of binary content.
  EXPECT_TRUE(got["Photos/b.jpg"] == pattern(kFileChunk + 5, 2));
  // Checked before Bye, so that Done results from the sending and not from the way the connection
  // ends.
  EXPECT_TRUE(wait_state(*id, ItemState::Done));
  ASSERT_TRUE(phone.send(PacketKind::Bye).ok());
}

TEST_F(TransferSession, UserCancelOfAnIncomingBatchReachesThePhone) {
  PhoneSim phone = connect();
  ASSERT_TRUE(phone.send_json(PacketKind::FileBegin, obj({{"id", "f"}, {"batch", "b"}, {"path", "big.bin"}, {"size", 100}})).ok());
  ASSERT_TRUE(phone.send(PacketKind::FileData, "0123456789").ok());
  const auto deadline = mono_now() + 5s;
  // An incoming item's id is "in-" plus the phone's batch id. Waiting for all 10 bytes makes sure
  // the cancel hits a file that is partly written: 10 of the announced 100 bytes.
  while (item("in-b").value_or(TransferItem{}).bytes_done != 10 && mono_now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  core->transfer.cancel("in-b");
  auto cancel = phone.read_kind(PacketKind::Cancel);
  ASSERT_TRUE(cancel.ok());
  EXPECT_EQ(cancel->text(), R"({"batch":"b"})");
  // Data for the cancelled batch must neither bring the item back nor create a file again.
  ASSERT_TRUE(phone.send(PacketKind::FileData, "more").ok());  // a phone that has not seen it yet
  ASSERT_TRUE(phone.send(PacketKind::Bye).ok());
  join_sessions();
  EXPECT_EQ(item("in-b")->state, ItemState::Cancelled);
  EXPECT_TRUE(part_files().empty());
  EXPECT_TRUE(fs::is_empty(inbox.path()));
}

// The user cancels batch "7"; the phone sends a batch "7" again on a later
// connection, once after the item has left the list and once while it is
// still listed. Each time the batch is received afresh: nothing is sent back
// and the file is stored.
TEST_F(TransferSession, ABatchIdUsedAgainOnALaterConnectionStartsAfresh) {
  for (const bool cleared : {true, false}) {
    PhoneSim first = connect();
    ASSERT_TRUE(first.send_json(PacketKind::FileBegin, obj({{"id", "f"}, {"batch", "7"}, {"path", "seven.bin"}, {"size", 10}})).ok());
    ASSERT_TRUE(first.send(PacketKind::FileData, "01234").ok());
    // In the second pass the item from the first is still listed with 4 bytes done. Waiting for
    // exactly 5 therefore cannot be satisfied by that old count.
    const auto deadline = mono_now() + 5s;
    while (item("in-7").value_or(TransferItem{}).bytes_done != 5 && mono_now() < deadline) std::this_thread::sleep_for(1ms);
    core->transfer.cancel("in-7");
    ASSERT_TRUE(first.read_kind(PacketKind::Cancel).ok());
    ASSERT_TRUE(first.send(PacketKind::Bye).ok());
    join_sessions();
    ASSERT_EQ(item("in-7")->state, ItemState::Cancelled);
    if (cleared) core->transfer.clear_finished();

    PhoneSim second = connect();
    ASSERT_TRUE(second.send_json(PacketKind::FileBegin, obj({{"id", "g"}, {"batch", "7"}, {"path", "seven.bin"}, {"size", 4}})).ok());
    ASSERT_TRUE(second.send(PacketKind::FileData, "abcd").ok());
    ASSERT_TRUE(second.send_json(PacketKind::FileEnd, obj({{"id", "g"}})).ok());
    EXPECT_TRUE(wait_state("in-7", ItemState::Done)) << cleared;
    ASSERT_TRUE(second.send(PacketKind::Bye).ok());
    auto back = second.read_until_closed();
    // Reading up to the close collects everything the PC sent on this connection, so a Cancel at
    // any point would be noticed.
    ASSERT_TRUE(back.ok());
    for (const SimPacket& p : *back) EXPECT_FALSE(p.is(PacketKind::Cancel)) << cleared << " " << p.text();
    join_sessions();
    // The counts must cover the second transfer alone: 4 bytes, not 5 + 4. The path is taken from
    // the item because in the second pass the inbox already holds a file stored by the first.
    const TransferItem seven = *item("in-7");
    EXPECT_EQ(seven.files_done, 1u);
    EXPECT_EQ(seven.bytes_done, 4u);
    EXPECT_EQ(slurp(*seven.path), "abcd") << *seven.path;
  }
  EXPECT_TRUE(part_files().empty());
  // The item is still listed as Done at this point, yet no flag may be left for it, or a later
  // batch with the same id could start out cancelled.
  MutexLock lock(core->transfer.cancel_flags_mutex);
  EXPECT_TRUE(core->transfer.cancel_flags.empty());
}

TEST_F(TransferSession, PhoneCancelOfAnOutgoingBatchStopsIt) {
  // Forty chunks make it very likely that the batch is still being sent when the phone's Cancel
  // arrives after the first data packet.
  std::ofstream(outbox.path() / "big.bin", std::ios::binary) << pattern(40 * kFileChunk, 9);
  PhoneSim phone = connect();
  auto id = core->transfer.queue_outgoing({(outbox.path() / "big.bin").string()});
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(phone.read_kind(PacketKind::FileData).ok());
  ASSERT_TRUE(phone.send_json(PacketKind::Cancel, obj({{"batch", *id}})).ok());
  // Chunks already on their way can arrive ahead of this packet. The PC answers the phone's Cancel
  // with one of its own for the same batch.
  auto back = phone.read_kind(PacketKind::Cancel, 10s);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->text(), R"({"batch":")" + *id + R"("})");
  EXPECT_TRUE(wait_state(*id, ItemState::Cancelled));
  ASSERT_TRUE(phone.send(PacketKind::Bye).ok());
}

// Disconnects at random points of a hundred transfers in both directions:
// no part file may remain, and every item ends in a final state that tells
// what happened to it.
TEST_F(TransferSession, RandomDisconnectsLeaveNoPartFileAndFinalStates) {
  // The fixed seed gives the same plans on every run, so a failing round can be repeated; just the
  // timing between the threads differs.
  std::mt19937 rng(20261221);
  std::ofstream(outbox.path() / "out.bin", std::ios::binary) << pattern(3 * kFileChunk, 4);
  std::map<std::string, std::vector<std::string>> complete_files;  // batch -> stored contents
  for (int round = 0; round < 100; ++round) {
    PhoneSim phone = connect();
    const testing_transfer::RandomBatch plan(rng, round);
    if (round % 4 == 0) {
      // Taken up by the sender before anything else, so no batch is left
      // queued for a later round, whose abrupt close it would then turn into
      // a reset.
      auto id = core->transfer.queue_outgoing({(outbox.path() / "out.bin").string()});
      ASSERT_TRUE(id.ok());
      const auto deadline = mono_now() + 5s;
      while (item(*id)->state == ItemState::Queued && mono_now() < deadline) std::this_thread::sleep_for(1ms);
    }
    for (const auto& [kind, payload] : plan.packets) ASSERT_TRUE(phone.send(kind, payload).ok());
    if (plan.all_sent) complete_files[plan.batch] = plan.bodies;
    // A batch sent in full must end as Done whether the phone says goodbye or simply disappears,
    // so both endings are drawn.
    if (plan.all_sent && rng() % 2 == 0) {
      ASSERT_TRUE(phone.send(PacketKind::Bye).ok());
    }
    // While the PC is sending, an abrupt close would make the phone's side
    // reset the connection, and a reset discards what the PC has not read
    // yet; those rounds stop sending instead.
    if (round % 4 == 0) {
      // Ends the phone's sending while its socket stays open, so the PC reads everything up to the
      // end of the stream. The phone closes once the session has returned.
      phone.shutdown_write();
      join_sessions();
      phone.close();
    } else {
      phone.close();
      join_sessions();
    }
    EXPECT_TRUE(part_files().empty()) << "round " << round;
    const auto it = item("in-" + plan.batch);
    if (plan.nothing_sent()) {
      // Without a single packet the PC never learned of the batch, so no item may exist.
      EXPECT_FALSE(it) << round;
    } else if (plan.all_sent) {
      ASSERT_TRUE(it) << round;
      EXPECT_EQ(it->state, ItemState::Done) << round;
    } else {
      ASSERT_TRUE(it) << round;  // cut inside the batch: failed by the connection's end
      EXPECT_EQ(it->state, ItemState::Failed) << round;
      EXPECT_EQ(it->error.value_or(""), "disconnected") << round;
    }
  }
  const auto snap = core->transfer.snapshot();
  // The list is bounded, so after a hundred rounds it shows the newest items; the checks inside
  // the loop cover the incoming items of each round.
  for (const auto& i : snap.find("items")->as_array()) {
    const std::string state = i.find("state")->as_string();
    EXPECT_NE(state, "active") << json::to_string(i);
    // An outgoing batch may have gone out in full before the phone stopped or may have been cut
    // off, so either result is accepted. A failure must name the disconnect as its reason.
    if (i.find("dir")->as_string() == "out") {
      EXPECT_TRUE(state == "queued" || state == "done" || (state == "failed" && i.find("error")->as_string() == "disconnected"))
          << json::to_string(i);
    }
  }
  for (const auto& [batch, bodies] : complete_files) {
    // The batch id without its first character names the round's directory: with "12" left over,
    // the files are d12/f0, d12/f1 and so on. Checking at the end shows that later disconnects did
    // not damage files stored earlier.
    const std::string round = batch.substr(1);
    for (std::size_t f = 0; f < bodies.size(); ++f) {
      EXPECT_TRUE(slurp(inbox.path() / ("d" + round) / ("f" + std::to_string(f))) == bodies[f]) << batch << " " << f;
    }
  }
}

}  // namespace
}  // namespace merovane
