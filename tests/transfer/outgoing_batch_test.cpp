/*
 * Checks how files and folders named by the user become a queued batch, and how that batch turns
 * into packets and item events. The first tests cover the folder walk and the queueing call,
 * including the refusals. The SendBatch tests then take the queued job out of the queue and run
 * the sender on the test's thread, while a second thread reads the packet channel in place of the
 * socket writer. Both sides share the fixture's running flag, the job's cancel flag and the event
 * list. Tests drain the event list after queueing, so that what they compare later comes from the
 * sending alone.
 */
#include "transfer/outgoing_batch.h"
#include "transfer/transfer_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"
#include "core/core_state.h"
#include "testkit/temp_dir.h"
#include "transfer_fixture.h"

namespace merovane {
namespace {

using testing_transfer::payload_text;
using testing_transfer::TransferFixture;
using testkit::TempDir;
namespace fs = std::filesystem;

// Writes n bytes in the repeating pattern 1, 8, 15 and so on, modulo 256. Opening the stream
// truncates, so a second call on the same path replaces the file, which is how a test grows or
// shrinks one that is already queued.
void write_bytes(const fs::path& p, std::size_t n) {
  std::ofstream out(p, std::ios::binary);
  std::string data(n, '\0');
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 7 + 1);
  out << data;
}

// Keeps the order of the input, since the callers check the order as well as the names.
std::vector<std::string> rel_paths(const std::vector<OutgoingFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.rel_path);
  return out;
}

TEST(WalkDir, ListsRegularFilesInByteOrderWithoutLinksOrSpecialFiles) {
  TempDir dir;
  const fs::path photos = dir.path() / "Photos";
  fs::create_directories(photos / "sub");
  write_bytes(photos / "b.jpg", 2);
  write_bytes(photos / "a.jpg", 1);
  write_bytes(photos / "sub" / "c.jpg", 3);
  write_bytes(photos / "B.jpg", 4);   // upper case sorts first
  write_bytes(photos / "a.jpg2", 5);  // a prefix sorts first
  write_bytes(photos / "\xc3\xa9.jpg", 6);
  fs::create_symlink(photos / "a.jpg", photos / "link.jpg");
  // The link points at the parent of Photos, so a walk that followed it would come back to Photos
  // through itself.
  fs::create_directory_symlink(dir.path(), photos / "loop");
  ASSERT_EQ(::mkfifo((photos / "pipe").c_str(), 0600), 0);
  std::vector<OutgoingFile> files;
  walk_dir(photos.string(), "Photos", files);
  // Bytes must compare as unsigned: the name starting with 0xC3 comes last, whereas as a signed
  // char it would be negative and come first. The two links and the pipe are absent.
  EXPECT_EQ(rel_paths(files), (std::vector<std::string>{"Photos/B.jpg", "Photos/a.jpg", "Photos/a.jpg2",
                                                         "Photos/b.jpg", "Photos/sub/c.jpg", "Photos/\xc3\xa9.jpg"}));
  EXPECT_EQ(files[4].source, (photos / "sub" / "c.jpg").string());
  EXPECT_EQ(files[4].size, 3u);
}

TEST(WalkDir, UnreadableFolderAddsNothing) {
  std::vector<OutgoingFile> files;
  walk_dir("/nonexistent/merovane", "x", files);
  EXPECT_TRUE(files.empty());
}

using QueueOutgoing = TransferFixture;

TEST_F(QueueOutgoing, RefusesWithoutARunningLink) {
  TempDir dir;
  write_bytes(dir.path() / "f", 1);
  EXPECT_EQ(core->transfer.queue_outgoing({(dir.path() / "f").string()}).error().message(), "not_connected");
  auto rx = publish_link();
  // The link is still published here, but a cleared running flag must count as no connection, with
  // the same refusal as before any link existed.
  running->store(false);
  EXPECT_EQ(core->transfer.queue_outgoing({(dir.path() / "f").string()}).error().message(), "not_connected");
  EXPECT_TRUE(take_events().empty());
}

TEST_F(QueueOutgoing, NamesBatchesAndSkipsWhatCannotBeSent) {
  TempDir dir;
  auto rx = publish_link();
  write_bytes(dir.path() / "report.pdf", 10);
  fs::create_directories(dir.path() / "Photos");
  write_bytes(dir.path() / "Photos" / "a.jpg", 5);
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  fs::create_directories(dir.path() / "empty");
  const auto p = [&](const char* name) { return (dir.path() / name).string(); };

  struct Case {
    std::vector<std::string> paths;
    std::string result;  // batch name, or the refusal code
  };
  // The batch takes the name of a single path, with trailing "/./" dropped. Given several paths it
  // is named by the number of files found, not of paths: a missing one beside report.pdf gives "1
  // files", and Photos with its one picture plus report.pdf gives "2 files". The refused paths
  // include ones that leave no usable name, such as "/" and "Photos/..".
  const Case cases[] = {
      {{p("report.pdf")}, "report.pdf"},
      {{p("Photos") + "/./"}, "Photos"},
      {{p("missing"), p("report.pdf")}, "1 files"},
      {{p("Photos"), p("report.pdf")}, "2 files"},
      {{p("pipe")}, "nothing_to_send"},  // would block the sender on open
      {{p("empty"), p("missing"), "/", "", p("Photos") + "/.."}, "nothing_to_send"},
      {{}, "nothing_to_send"},
  };
  std::uint64_t next = 0;
  for (const auto& c : cases) {
    auto r = core->transfer.queue_outgoing(c.paths);
    if (c.result == "nothing_to_send") {
      EXPECT_EQ(r.error().message(), "nothing_to_send");
      EXPECT_TRUE(r.error().is(ErrorCode::InvalidArgument));
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.result;
    // The id ends in a counter that starts at 0, so the four accepted cases end in -0 to -3. The
    // increment is part of this check, and refused cases leave the loop body before reaching it.
    EXPECT_TRUE(r->starts_with("out-") && r->ends_with("-" + std::to_string(next++))) << *r;
    const auto events = take_events();
    ASSERT_EQ(events.size(), 1u);
    const auto& it = *events[0].find("item");
    EXPECT_EQ(it.find("name")->as_string(), c.result);
    EXPECT_EQ(it.find("state")->as_string(), "queued");
    EXPECT_TRUE(it.find("path")->is_null());
  }
  EXPECT_EQ(core->transfer.next_batch.load(), next);  // refusals consume no id
  MutexLock lock(core->transfer.queue_mutex);
  ASSERT_EQ(core->transfer.queue.size(), 4u);
  // The fourth accepted job holds the folder's file first, because files follow the order of the
  // given paths.
  EXPECT_EQ(rel_paths(core->transfer.queue[3].files), (std::vector<std::string>{"Photos/a.jpg", "report.pdf"}));
  // The lookup must return the very flag the job carries; with a copy, a cancel would never reach
  // the sender.
  EXPECT_EQ(core->transfer.find_cancel_flag(core->transfer.queue[0].id), core->transfer.queue[0].cancel);
}

TEST_F(QueueOutgoing, WakesTheSender) {
  TempDir dir;
  write_bytes(dir.path() / "f", 1);
  auto rx = publish_link();
  auto [wake_tx, wake_rx] = make_channel<TransferWake>(kTransferWakeCapacity);
  {
    MutexLock lock(core->transfer.wake_mutex);
    core->transfer.wake_tx = wake_tx;
  }
  ASSERT_TRUE(core->transfer.queue_outgoing({(dir.path() / "f").string()}).ok());
  // No waiting is needed: the wake must already be in the channel when queue_outgoing returns.
  EXPECT_TRUE(wake_rx.try_recv().has_value());
}

// Runs send_batch on the queued job while the test plays the writer.
class SendBatch : public TransferFixture {
 protected:
  // Queues the paths and moves the resulting job into the fixture, so that run can hand it to
  // send_batch directly. Taking the front is right as long as a test queues one batch. Returns the
  // batch id, or an empty string on refusal.
  std::string queue(const std::vector<std::string>& paths) {
    auto r = core->transfer.queue_outgoing(paths);
    EXPECT_TRUE(r.ok());
    MutexLock lock(core->transfer.queue_mutex);
    job = std::move(core->transfer.queue.front());
    core->transfer.queue.pop_front();
    return r.ok() ? *r : std::string();
  }
  // Sends the stored job and collects each packet in out, returning what send_batch returned. The
  // job is moved away, so each call needs a fresh queue call before it. on_packet runs on the
  // writer thread before the packet is stored, so a slow callback holds up the reading. out may be
  // read once run has returned, because the writer is joined by then.
  bool run(std::vector<Packet>& out, const std::function<void(const Packet&)>& on_packet = {}) {
    std::thread writer([&] {
      while (auto p = rx.recv()) {
        if (on_packet) on_packet(*p);
        out.push_back(std::move(*p));
      }
    });
    Sender<Packet> tx;
    {
      MutexLock lock(core->transfer.link_mutex);
      tx = core->transfer.link->tx;
    }
    const bool done = send_batch(core->transfer, tx, std::move(job), running, 1);
    // The writer's loop ends when the channel has no sender left. Both this copy and the one in
    // the link must go before the join, or recv would keep waiting and the join would hang.
    tx = Sender<Packet>();
    {
      MutexLock lock(core->transfer.link_mutex);
      core->transfer.link.reset();
    }
    writer.join();
    return done;
  }
  TempDir dir;
  // Publishes a link before the test body starts, since queue_outgoing refuses without one. A test
  // that assigns a new publish_link(1) gets a queue with a single place instead.
  Receiver<Packet> rx = publish_link();
  OutgoingJob job;
};

// Renders packets as short strings, so a whole exchange compares as one list. Data shows only its
// length and Cancel its payload; an unexpected kind shows its number.
std::vector<std::string> kinds(const std::vector<Packet>& packets) {
  std::vector<std::string> out;
  for (const auto& p : packets) {
    if (p.is(PacketKind::FileBegin)) out.push_back("begin");
    else if (p.is(PacketKind::FileData)) out.push_back("data " + std::to_string(p.payload.size()));
    else if (p.is(PacketKind::FileEnd)) out.push_back("end");
    else if (p.is(PacketKind::Cancel)) out.push_back("cancel " + payload_text(p));
    else out.push_back("kind " + std::to_string(p.kind));
  }
  return out;
}

TEST_F(SendBatch, ChunksFilesAndNumbersThem) {
  // The sizes sit on the chunk boundaries: an empty file yields no data packet, an exact chunk
  // yields one with no empty packet after it, and one byte more yields a second packet of 1 byte.
  write_bytes(dir.path() / "a", 0);
  write_bytes(dir.path() / "b", kFileChunk);
  write_bytes(dir.path() / "c", kFileChunk + 1);
  const std::string id = queue({(dir.path() / "a").string(), (dir.path() / "b").string(), (dir.path() / "c").string()});
  take_events();
  std::vector<Packet> out;
  EXPECT_TRUE(run(out));
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"begin", "end", "begin", "data 1048576", "end", "begin",
                                                  "data 1048576", "data 1", "end"}));
  // batch_bytes is 0 + 1048576 + 1048577 = 2097153. Each file's id is the batch id plus its index
  // from 0, so the third file ends with -2 below.
  EXPECT_EQ(payload_text(out[0]),
            R"({"batch":")" + id + R"(","batch_bytes":2097153,"batch_files":3,"batch_name":"3 files","id":")" + id +
                R"(-0","path":"a","size":0})");
  EXPECT_EQ(payload_text(out[8]), R"({"id":")" + id + R"(-2"})");
  std::ifstream in(dir.path() / "c", std::ios::binary);
  std::string c((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(std::string(out[7].payload.begin(), out[7].payload.end()), c.substr(kFileChunk));
  const auto events = take_events();
  // Only a lower bound, because progress events between the first and the last depend on timing.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().find("item")->find("state")->as_string(), "active");
  const auto& last = *events.back().find("item");
  EXPECT_EQ(last.find("state")->as_string(), "done");
  EXPECT_EQ(last.find("files_done")->as_u64(), 3u);
  EXPECT_EQ(last.find("bytes_done")->as_u64(), 2097153u);
  // A batch that went out whole drops its cancel flag, unlike a failed or cancelled one.
  EXPECT_EQ(core->transfer.find_cancel_flag(id), nullptr);
}

TEST_F(SendBatch, SmallBatchGetsOnlyActiveAndDone) {
  write_bytes(dir.path() / "a", 100);
  queue({(dir.path() / "a").string()});
  take_events();
  std::vector<Packet> out;
  EXPECT_TRUE(run(out));
  EXPECT_EQ(take_item_states(), (std::vector<std::string>{"active", "done"}));
}

TEST_F(SendBatch, ProgressCountsTheFilesFinishedBeforeTheCurrentOne) {
  write_bytes(dir.path() / "a", kFileChunk);
  write_bytes(dir.path() / "b", 2 * kFileChunk);
  rx = publish_link(1);
  queue({(dir.path() / "a").string(), (dir.path() / "b").string()});
  take_events();
  std::vector<Packet> out;
  // A slow phone behind a one-place queue: each data packet takes 160 ms.
  EXPECT_TRUE(run(out, [](const Packet& p) {
    if (p.is(PacketKind::FileData)) std::this_thread::sleep_for(std::chrono::milliseconds(160));
  }));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;  // files_done, bytes_done
  for (const auto& e : take_events()) {
    const auto& it = *e.find("item");
    // Skips the "active" event that opens the batch, which has no bytes yet.
    if (it.find("state")->as_string() == "active" && it.find("bytes_done")->as_u64() > 0u) {
      progress.emplace_back(*it.find("files_done")->as_u64(), *it.find("bytes_done")->as_u64());
    }
  }
  ASSERT_FALSE(progress.empty());
  for (const auto& [files_done, bytes_done] : progress) {
    // At 1048576 bytes the first file's data is out but the file itself is not yet counted, so
    // files_done is 0. From 2097152 on, the second file is under way and it is 1.
    EXPECT_EQ(files_done, bytes_done <= kFileChunk ? 0u : 1u) << bytes_done;
  }
  EXPECT_EQ(progress.back().first, 1u);  // reported while the second file went out
}

// A phone that stops reading: FileBegin and seven chunks fill the eight
// places of the queue within the first gap, so the sender itself reports
// nothing; the connection's timer then sends what it held back.
TEST_F(SendBatch, ProgressHeldBackWhenThePhoneStopsReadingIsSentByTheTimer) {
  using namespace std::chrono_literals;
  write_bytes(dir.path() / "big", 16 * kFileChunk);
  const std::string id = queue({(dir.path() / "big").string()});
  take_events();
  Sender<Packet> tx;
  {
    MutexLock lock(core->transfer.link_mutex);
    tx = core->transfer.link->tx;
  }
  std::thread timer([&] { xfer_ping_loop(core->transfer, tx, running); });
  std::thread sender([&] { (void)send_batch(core->transfer, tx, std::move(job), running, 1); });
  // One of the places goes to FileBegin, so with eight places this is 7 * 1048576 = 7340032 bytes.
  // The chunk the sender is blocked on is not counted.
  const std::uint64_t queued = (kTransferQueueCapacity - 1) * kFileChunk;
  std::vector<json::Value> progress;
  const auto deadline = mono_now() + 5s;
  while ((progress.empty() || progress.back().find("bytes_done")->as_u64() != queued) && mono_now() < deadline) {
    for (auto& e : take_events()) progress.push_back(*e.find("item"));
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(300ms);  // a later event would show here
  for (auto& e : take_events()) progress.push_back(*e.find("item"));
  // Clear the flag before waking: a timer woken while it is still set would go back to waiting.
  // The sender, blocked on the full queue, also needs the cleared flag to give up, or the join
  // below would hang.
  running->store(false);
  core->transfer.progress.wake_all();
  sender.join();
  timer.join();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().find("state")->as_string(), "active");
  EXPECT_EQ(progress.back().find("bytes_done")->as_u64(), queued);
  EXPECT_EQ(progress.back().find("files_done")->as_u64(), 0u);
  EXPECT_EQ(progress.back().find("id")->as_string(), id);
}

TEST_F(SendBatch, ShrunkFileFailsAndGrownFileIsSentAtItsQueuedLength) {
  write_bytes(dir.path() / "grow", 10);
  write_bytes(dir.path() / "shrink", 10);
  const std::string id = queue({(dir.path() / "grow").string(), (dir.path() / "shrink").string()});
  // Rewritten after queueing, so the sizes recorded in the job (10 each) no longer match the disk.
  write_bytes(dir.path() / "grow", 20);
  write_bytes(dir.path() / "shrink", 4);
  take_events();
  std::vector<Packet> out;
  EXPECT_FALSE(run(out));
  // The grown file stops at 10 of its 20 bytes. The short one sends the 4 bytes it has, then a
  // Cancel in place of its FileEnd.
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"begin", "data 10", "end", "begin", "data 4",
                                                  "cancel {\"batch\":\"" + id + "\"}"}));
  const auto events = take_events();
  const auto& last = *events.back().find("item");
  EXPECT_EQ(last.find("state")->as_string(), "failed");
  EXPECT_EQ(last.find("error")->as_string(), "shrink changed while sending");
  EXPECT_NE(core->transfer.find_cancel_flag(id), nullptr);  // kept for a failed batch
}

TEST_F(SendBatch, UnopenableFileFailsAndCancels) {
  write_bytes(dir.path() / "gone", 3);
  const std::string id = queue({(dir.path() / "gone").string()});
  fs::remove(dir.path() / "gone");
  take_events();
  std::vector<Packet> out;
  EXPECT_FALSE(run(out));
  // There is no FileBegin before the Cancel, so the file must be opened before it is announced.
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"cancel {\"batch\":\"" + id + "\"}"}));
  const auto events = take_events();
  EXPECT_TRUE(events.back().find("item")->find("error")->as_string().starts_with("gone: No such file or directory"));
}

TEST_F(SendBatch, CancelDuringDataStopsWithCancelPacket) {
  write_bytes(dir.path() / "big", 32 * kFileChunk);
  rx = publish_link(1);  // the sender cannot run ahead of the cancel
  const std::string id = queue({(dir.path() / "big").string()});
  take_events();
  std::vector<Packet> out;
  int data = 0;
  EXPECT_FALSE(run(out, [&](const Packet& p) {
    if (p.is(PacketKind::FileData) && ++data == 2) core->transfer.cancel(id);
  }));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(kinds(out).back(), "cancel {\"batch\":\"" + id + "\"}");
  // At worst these are FileBegin, two data packets read, one waiting in the queue, one the sender
  // was already handing over, and the Cancel: six.
  EXPECT_LE(out.size(), 6u);
  EXPECT_EQ(take_item_states().back(), "cancelled");
  EXPECT_NE(core->transfer.find_cancel_flag(id), nullptr);
}

TEST_F(SendBatch, FlagSetBeforeTheStartStillSendsTheFirstFileBegin) {
  write_bytes(dir.path() / "a", 10);
  const std::string id = queue({(dir.path() / "a").string()});
  // The job shares this flag with the lookup by id, so setting it here acts like a cancel that
  // arrives before the sender starts.
  job.cancel->store(true);
  take_events();
  std::vector<Packet> out;
  EXPECT_FALSE(run(out));
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"begin", "cancel {\"batch\":\"" + id + "\"}"}));
  EXPECT_EQ(take_item_states(), (std::vector<std::string>{"active", "cancelled"}));
}

TEST_F(SendBatch, StoppedConnectionAbandonsAndLeavesTheItemActive) {
  write_bytes(dir.path() / "a", 20 * kFileChunk);
  queue({(dir.path() / "a").string()});
  take_events();
  std::vector<Packet> out;
  EXPECT_FALSE(run(out, [&](const Packet& p) {
    if (p.is(PacketKind::FileData)) running->store(false);
  }));
  // When the flag clears at the first data packet, two packets have been read, up to eight wait in
  // the queue and one may be in hand, so at most 11 arrive out of the 20 chunks.
  EXPECT_LT(out.size(), 12u);
  // A dropped connection gets no Cancel packet, unlike a cancelled batch, and no closing item
  // event either.
  EXPECT_EQ(kinds(out).back().substr(0, 4), "data");
  EXPECT_EQ(take_item_states(), std::vector<std::string>{"active"});
}

}  // namespace
}  // namespace merovane
