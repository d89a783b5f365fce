/*
 * Drives the incoming side of the transfer loop with scripted packets and checks four outcomes:
 * files on disk, the listed item, the interface events and the packets sent back. The fixture
 * publishes a link, points the receive folder at a temporary one and feeds a queue of packets
 * through a source callback. A hook called before each read lets a test cancel, change settings or
 * look at the disk at an exact point of the stream. The loop ends well on Bye and with an error
 * when a read fails. A batch "b" sent by the phone is listed as item "in-b". Two tests use
 * PartFile directly, without the loop.
 */
#include "transfer/incoming_batch.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <deque>
#include <filesystem>
#include <thread>
#include <fstream>

#include "base/clock.h"
#include "base/mutex.h"
#include "core/core_state.h"
#include "file_helpers.h"
#include "testkit/temp_dir.h"
#include "transfer/transfer_state.h"
#include "transfer_fixture.h"

namespace merovane {
namespace {

using testing_transfer::slurp;
using testing_transfer::tree;
using testing_transfer::obj;
using testing_transfer::payload_text;
using testing_transfer::TransferFixture;
using testkit::TempDir;
namespace fs = std::filesystem;

// The id joins batch and path, so "short.bin" in batch "b" becomes "b:short.bin", the text an
// "incomplete file" error quotes. Fields about the whole batch, such as batch_files, come in
// through `extra`.
Packet begin(const std::string& batch, const std::string& path, std::uint64_t size, json::Value extra = json::Value::object()) {
  json::Value v = std::move(extra);
  v.set("id", batch + ":" + path);
  v.set("batch", batch);
  v.set("path", path);
  v.set("size", size);
  return Packet::json(PacketKind::FileBegin, v);
}
// The payload is the bare file content with no file id, so the loop has to add it to whichever
// file is open.
Packet data(std::string_view bytes) {
  return Packet::make(PacketKind::FileData, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}
// Carries an empty object: like the data, an end applies to the file that is open, and means
// nothing when none is.
Packet end() { return Packet::json(PacketKind::FileEnd, json::Value::object()); }
Packet bye() { return Packet::make(PacketKind::Bye, {}); }
// Takes the payload as raw text, which lets a test send what Packet::json could not, such as "not
// json".
Packet with(PacketKind kind, std::string_view json_text) {
  return Packet::make(kind, std::vector<std::uint8_t>(json_text.begin(), json_text.end()));
}



// Member order matters: publish_link() has to run before `tx` is read from the link it published.
// `rx` is the other end of that link, so whatever the loop sends to the phone can be read there.
class ReceiveLoop : public TransferFixture {
 protected:
  ReceiveLoop() { core->settings.receive_dir = root.str(); }

  // Feeds `packets` to one run of the loop, as connection `connection`;
  // `step`, when given, runs before each one is handed over (with its
  // position). The stream ends with a read error.
  Result<void> feed(std::deque<Packet> packets, const std::function<void(std::size_t)>& step = {},
                    std::uint64_t connection = 1) {
    // Position n means that packets 0 to n-1 have been handled and packet n has not. With begin,
    // data, end, a step at 2 therefore sees the part file open with its data received.
    std::size_t n = 0;
    PacketSource source = [&]() -> Result<Packet> {
      // Runs before the check for an empty queue, so a stream without Bye gives one more step, for
      // the read that fails.
      if (step) step(n++);
      if (packets.empty()) return Error("failed to fill whole buffer");
      Packet p = std::move(packets.front());
      packets.pop_front();
      return p;
    };
    return transfer_receive_loop(core->transfer, source, tx, connection);
  }
  // An edit that changes nothing turns modify_item into a lookup by id.
  std::optional<TransferItem> item(const std::string& id) { return core->transfer.modify_item(id, [](TransferItem&) {}); }
  fs::path at(std::string_view rel) const { return root.path() / rel; }

  TempDir root;
  Receiver<Packet> rx = publish_link();
  Sender<Packet> tx = core->transfer.link->tx;
};

// Two files of 3 and 2 bytes make up the announced batch, so the item turns "done" at the second
// FileEnd and not at the first. The data of the first file comes in two packets, "a" and "bc", and
// must be joined to "abc".
TEST_F(ReceiveLoop, StoresABatchAndReportsIt) {
  json::Value extra = json::Value::object();
  extra.set("batch_files", 2);
  extra.set("batch_bytes", 5);
  extra.set("batch_name", "Holiday");
  ASSERT_TRUE(feed({begin("b1", "Photos/a.jpg", 3, extra), data("a"), data("bc"), end(),
                    begin("b1", "Photos/sub/b.jpg", 2, extra), data("de"), end(), bye()})
                  .ok());
  EXPECT_EQ(tree(root.path()), (std::vector<std::string>{"Photos/a.jpg", "Photos/sub/b.jpg"}));
  EXPECT_EQ(slurp(at("Photos/a.jpg")), "abc");
  const auto it = item("in-b1");
  ASSERT_TRUE(it);
  EXPECT_EQ(it->state, ItemState::Done);
  EXPECT_EQ(it->files_done, 2u);
  EXPECT_EQ(it->bytes_done, 5u);
  EXPECT_EQ(it->name, "Holiday");
  // For a batch that sends a folder, the item points at the top folder, not at one of its files.
  EXPECT_EQ(*it->path, at("Photos").string());
  EXPECT_EQ(it->dir, "in");
  EXPECT_EQ(take_toasts(), std::vector<std::string>{"Received Holiday"});
  // first sight, part opened, first FileEnd, part opened, last FileEnd
  EXPECT_EQ(take_item_states(), (std::vector<std::string>{"active", "active", "active", "active", "done"}));
}

TEST_F(ReceiveLoop, KeepsBatchesApartWithUniqueTopLevelNames) {
  // Both names are taken before the batches arrive, so "b3" and "b4" have to move aside. "b2"
  // moves aside because "b1" has just created "Photos".
  fs::create_directories(at("Existing"));
  std::ofstream(at("report.pdf")) << "mine";
  ASSERT_TRUE(feed({begin("b1", "Photos/a.jpg", 1), data("1"), end(),  // batch_files absent: done after one
                    begin("b2", "Photos/a.jpg", 1), data("2"), end(),
                    begin("b3", "Existing/a.jpg", 1, [] { auto v = json::Value::object(); v.set("batch_files", 2); return v; }()),
                    data("3"), end(),
                    begin("b3", "Existing/b.jpg", 1), data("4"), end(),
                    begin("b4", "report.pdf", 1), data("5"), end(), bye()})
                  .ok());
  // The number goes before the extension of a file and at the end of a folder name. Both files of
  // "b3" land in "Existing (2)": the top-level name is chosen once per batch, otherwise its second
  // file would find that folder taken and go to a third one.
  EXPECT_EQ(tree(root.path()), (std::vector<std::string>{"Existing (2)/a.jpg", "Existing (2)/b.jpg", "Photos (2)/a.jpg",
                                                         "Photos/a.jpg", "report (2).pdf", "report.pdf"}));
  EXPECT_EQ(slurp(at("Photos (2)/a.jpg")), "2");
  EXPECT_EQ(slurp(at("report.pdf")), "mine");
  EXPECT_EQ(*item("in-b2")->path, at("Photos (2)").string());
  EXPECT_EQ(*item("in-b3")->path, at("Existing (2)").string());
  EXPECT_EQ(item("in-b1")->name, "Photos");  // no batch_name: the top-level name
  EXPECT_EQ(take_toasts(), (std::vector<std::string>{"Received Photos", "Received Photos (2)", "Received Existing (2)",
                                                     "Received report (2).pdf"}));
}

TEST_F(ReceiveLoop, WritesThePartFileBesideTheFinalPlace) {
  std::ofstream(at("report.pdf")) << "mine";
  std::vector<std::string> seen;
  ASSERT_TRUE(feed({begin("b", "report.pdf", 1), data("x"), end(), bye()}, [&](std::size_t n) {
                // Position 2 is just before FileEnd. The final name is already settled by then:
                // "report.pdf" is taken, so the part file is named after "report (2).pdf".
                if (n == 2) seen = tree(root.path());
              }).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"report (2).pdf.merovane-part", "report.pdf"}));
}

TEST_F(ReceiveLoop, EveryReceivedPathStaysBelowTheReceiveFolder) {
  // An existing "etc" makes the first case show two rules at once: the leading ".." parts are
  // dropped, and the top folder that remains is numbered like any other taken name.
  fs::create_directories(at("etc"));
  struct Case {
    std::string path;
    std::string stored;  // relative to the receive folder; "" for "file-{ms}"
  };
  // Backslashes separate folders just as slashes do, and a leading slash is dropped. A colon or a
  // control character becomes one underscore: "\x01\n" gives two, while the two bytes c2 85 are a
  // single character and give one. A reserved device name gets an underscore in front, and
  // trailing dots and spaces go. When nothing is left, the name is generated from the time.
  const Case cases[] = {
      {"../../etc/passwd", "etc (2)/passwd"},
      {"/abs/olute.txt", "abs/olute.txt"},
      {"..\\..\\win\\boot.ini", "win/boot.ini"},
      {"C:\\x.txt", "C_/x.txt"},
      {"dir/CON.txt", "dir/_CON.txt"},
      {"ctl\x01\n.txt", "ctl__.txt"},
      {"nel\xc2\x85.txt", "nel_.txt"},
      {"trail. . ", "trail"},
      {"/./..//", ""},
      {"", ""},
  };
  std::deque<Packet> packets;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    packets.push_back(begin("t" + std::to_string(i), cases[i].path, 1));
    packets.push_back(data("z"));
    packets.push_back(end());
  }
  packets.push_back(bye());
  // Clock readings on both sides of the run bound the time inside the generated names.
  const std::uint64_t before = now_ms();
  ASSERT_TRUE(feed(std::move(packets)).ok());
  const std::uint64_t after = now_ms();
  std::vector<std::string> files = tree(root.path());
  for (const auto& c : cases) {
    if (c.stored.empty()) continue;
    EXPECT_NE(std::find(files.begin(), files.end(), c.stored), files.end()) << c.path;
  }
  int generated = 0;
  for (const auto& f : files) {
    if (!f.starts_with("file-")) continue;
    // Both generated names may fall in the same millisecond, and the second is then numbered after
    // a space. The digits start at 5, after "file-", and end at that space; without one, the huge
    // count makes substr run to the end of the name.
    const std::uint64_t ms = std::stoull(f.substr(5, f.find(' ') - 5));
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    ++generated;
  }
  EXPECT_EQ(generated, 2);
  // Eight named files and two generated ones make ten. The empty "etc" folder does not count,
  // since tree lists files.
  EXPECT_EQ(files.size(), std::size(cases));  // nothing anywhere else
}

// "short.bin" gets 3 of its 5 bytes and "long.bin" 3 bytes for an announced 1, so both fail.
// "ok.bin" then begins a new run of two files, of which it is the first, and that leaves the item
// "active" at the end.
TEST_F(ReceiveLoop, IncompleteFileFailsAndTheNextFileRevivesTheBatch) {
  json::Value two = json::Value::object();
  two.set("batch_files", 2);
  ASSERT_TRUE(feed({begin("b", "short.bin", 5, two), data("abc"), end(),
                    begin("b", "long.bin", 1, two), data("abc"), end(),
                    begin("b", "ok.bin", 2, two), data("ok"), end(), bye()})
                  .ok());
  EXPECT_EQ(tree(root.path()), std::vector<std::string>{"ok.bin"});
  const auto states = take_item_states();
  // The batch of two ends "failed" with its second file; a third file of
  // that id starts it again, without the ended run's error.
  EXPECT_EQ(states, (std::vector<std::string>{"active", "active", "active", "active", "failed", "active", "active"}));
  EXPECT_EQ(item("in-b")->files_done, 1u);
  EXPECT_FALSE(item("in-b")->error.has_value());
}

// A batch ends once every announced file has been met: "done" with its toast
// when all arrived, otherwise "failed" with the first file's error, keeping
// the files that did arrive. Until then the item stays "active" and, from
// the first failure on, carries that error.
TEST_F(ReceiveLoop, ABatchWithAnIncompleteFileEndsFailedOnceEveryFileIsMet) {
  struct Case {
    std::string batch;
    std::vector<std::string> files;  // "ok", "short" (ends early) or "long" (data past its size)
    std::string end_state;
    std::string error;  // of the end state; "" for none
  };
  const std::vector<Case> cases = {
      {"all", {"ok", "ok"}, "done", ""},
      {"first", {"short", "ok"}, "failed", "incomplete file first:0"},
      {"last", {"ok", "short"}, "failed", "incomplete file last:1"},
      {"two", {"short", "long", "ok"}, "failed", "incomplete file two:0"},
      {"long", {"long", "ok"}, "failed", "incomplete file long:0"},
      {"one", {"short"}, "failed", "incomplete file one:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch);
    json::Value announced = json::Value::object();
    announced.set("batch_files", c.files.size());
    announced.set("batch_name", c.batch);
    std::deque<Packet> packets;
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const std::string name = c.batch + "-" + std::to_string(i) + ".bin";
      json::Value v = announced;
      // The id is built from the index instead of the path, unlike in begin(), so the expected
      // errors show that the text quotes the announced id: "first:0", not "first:first-0.bin".
      v.set("id", c.batch + ":" + std::to_string(i));
      v.set("batch", c.batch);
      v.set("path", name);
      v.set("size", 2);
      packets.push_back(Packet::json(PacketKind::FileBegin, v));
      // Against the announced size of 2, "ab" fits, "a" is one byte short and "abc" one byte over.
      packets.push_back(data(c.files[i] == "ok" ? "ab" : c.files[i] == "short" ? "a" : "abc"));
      packets.push_back(end());
      if (c.files[i] == "ok") kept.push_back(name);
    }
    packets.push_back(bye());
    ASSERT_TRUE(feed(std::move(packets)).ok());
    std::vector<std::string> states;
    // Once one event carries an error, each later event of the case must carry the same one. In
    // case "two" the second failure, of two:1, must not replace the error of two:0.
    bool errored = false;
    for (const auto& e : take_events()) {
      const json::Value& it = *e.find("item");
      states.push_back(it.find("state")->as_string());
      const json::Value* error = it.find("error");
      if (!error->is_null()) {
        errored = true;
        EXPECT_EQ(error->as_string(), c.error);
      } else {
        EXPECT_FALSE(errored) << "an error went away";
      }
    }
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), c.end_state);
    // The last state has been checked; with it removed, what remains must be "active" throughout,
    // so a failure may not show before the last file is met.
    states.pop_back();
    for (const auto& st : states) EXPECT_EQ(st, "active");
    const auto last = item("in-" + c.batch);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->state, c.end_state == "done" ? ItemState::Done : ItemState::Failed);
    EXPECT_EQ(last->error.value_or(""), c.error);
    EXPECT_EQ(last->files_done, kept.size());
    EXPECT_EQ(take_toasts(), c.end_state == "done" ? std::vector<std::string>{"Received " + c.batch}
                                                   : std::vector<std::string>{});
    std::vector<std::string> here = tree(root.path());
    // The cases share one receive folder, so files of earlier batches are still there. The prefix
    // picks out those of this case.
    std::erase_if(here, [&](const std::string& n) { return !n.starts_with(c.batch + "-"); });
    EXPECT_EQ(here, kept);
    EXPECT_FALSE(core->transfer.find_cancel_flag("in-" + c.batch)) << "the batch was not forgotten";
    // A file with too much data makes the loop send a Cancel to the phone. Emptying the link keeps
    // these packets from piling up over the cases.
    while (rx.try_recv()) {
    }
  }
}

TEST_F(ReceiveLoop, ReportsProgressAtMostEvery150Milliseconds) {
  // The begin is packet 0, so data packets have positions 1 to 6, and a step at 3 comes just
  // before the third.
  std::deque<Packet> packets{begin("b", "slow.bin", 6)};
  for (int i = 0; i < 6; ++i) packets.push_back(data("x"));
  packets.push_back(end());
  packets.push_back(bye());
  // A pause before the 3rd and 6th data packet only.
  ASSERT_TRUE(feed(std::move(packets), [](std::size_t n) {
                if (n == 3 || n == 6) std::this_thread::sleep_for(std::chrono::milliseconds(170));
              }).ok());
  std::vector<std::uint64_t> progress;
  for (const auto& e : take_events()) {
    const auto& it = *e.find("item");
    // Events with no bytes yet come from the start of the file, and the last one is "done" rather
    // than "active". Leaving both out keeps the progress reports.
    if (it.find("state")->as_string() == "active" && it.find("bytes_done")->as_u64() > 0u) {
      progress.push_back(*it.find("bytes_done")->as_u64());
    }
  }
  // The pause of 170 ms exceeds the interval, so the third byte is reported. Bytes 4 and 5 follow
  // too soon after that, and the second pause lets 6 through.
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{3, 6}));
}

TEST_F(ReceiveLoop, IncompleteFileNamesItsId) {
  // With 3 of 5 bytes received, the error quotes the id "b:short.bin", and the part file is gone
  // too.
  ASSERT_TRUE(feed({begin("b", "short.bin", 5), data("abc"), end(), bye()}).ok());
  EXPECT_EQ(*item("in-b")->error, "incomplete file b:short.bin");
  EXPECT_TRUE(tree(root.path()).empty());
}

TEST_F(ReceiveLoop, StrayDataAndEndAreIgnoredAndANewBeginDropsTheOpenFile) {
  // The first two packets arrive with no file open. "first.bin" is then cut off after 5 of 10
  // bytes by the next begin, which removes its part file.
  ASSERT_TRUE(feed({data("x"), end(), begin("b", "first.bin", 10), data("12345"),
                    begin("b", "second.bin", 1), data("y"), end(), bye()})
                  .ok());
  EXPECT_EQ(tree(root.path()), std::vector<std::string>{"second.bin"});
  // Dropping a half-received file this way sends no Cancel to the phone.
  EXPECT_FALSE(rx.try_recv().has_value());
}

// The phone names an incoming batch by its own id, "b", and an outgoing one by the id of this
// side, "out-5-0". The first Cancel closes the item and the remaining "cd" and end are ignored;
// the second raises the flag of the outgoing batch.
TEST_F(ReceiveLoop, PhoneCancelDropsThePartFileAndFlagsTheOutgoingBatch) {
  auto out_flag = core->transfer.insert_cancel_flag("out-5-0");
  CancelFlag in_flag;
  ASSERT_TRUE(feed({begin("b", "a.bin", 4), data("ab"), with(PacketKind::Cancel, R"({"batch":"b"})"),
                    data("cd"), end(), with(PacketKind::Cancel, R"({"batch":"out-5-0"})"), bye()},
                   [&](std::size_t n) {
                     // The flag has to be fetched while the loop still runs, before Bye, because
                     // the flags of incoming batches are removed when the loop ends.
                     if (n == 6) in_flag = core->transfer.find_cancel_flag("in-b");
                   })
                  .ok());
  EXPECT_TRUE(tree(root.path()).empty());
  EXPECT_EQ(item("in-b")->state, ItemState::Cancelled);
  EXPECT_TRUE(out_flag->load());
  ASSERT_TRUE(in_flag);
  // A cancel that comes from the phone marks the item but does not raise the flag of the incoming
  // batch.
  EXPECT_FALSE(in_flag->load());
}

TEST_F(ReceiveLoop, UserCancelBlocksTheRestOfTheBatch) {
  ASSERT_TRUE(feed({begin("b", "a.bin", 4), data("ab"), data("cd"), end(), begin("b", "b.bin", 1), data("x"), end(),
                    bye()},
                   [&](std::size_t n) {
                     // "ab" has been received and "cd" has not, so the cancel meets a file that is
                     // half written.
                     if (n == 2) core->transfer.cancel("in-b");
                   })
                  .ok());
  EXPECT_TRUE(tree(root.path()).empty());
  EXPECT_EQ(item("in-b")->state, ItemState::Cancelled);
  auto p = rx.try_recv();
  ASSERT_TRUE(p);
  // The phone is told once, without the "reason" field that a failed write adds.
  EXPECT_EQ(payload_text(*p), R"({"batch":"b"})");
}

TEST_F(ReceiveLoop, UserCancelBetweenFilesKeepsTheBatchCancelled) {
  // Two announced files keep the batch active after "a.bin". If it counted as one file, it would
  // already be done when the cancel comes at position 3, between the files.
  json::Value two = json::Value::object();
  two.set("batch_files", 2);
  ASSERT_TRUE(feed({begin("b", "a.bin", 1, two), data("a"), end(), begin("b", "sub/b.bin", 1, two), data("b"), end(), bye()},
                   [&](std::size_t n) {
                     if (n == 3) core->transfer.cancel("in-b");
                   })
                  .ok());
  // A file completed before the cancel stays; cancelling affects what follows it.
  EXPECT_EQ(tree(root.path()), std::vector<std::string>{"a.bin"});
  EXPECT_FALSE(fs::exists(at("sub")));  // nothing is made for a cancelled batch
  EXPECT_EQ(item("in-b")->state, ItemState::Cancelled);
  EXPECT_EQ(take_item_states().back(), "cancelled");
}

TEST_F(ReceiveLoop, FolderThatCannotBeMadeCancelsWithWriteFailed) {
  std::ofstream(at("Photos")) << "a file where the folder should go";
  {
    MutexLock lock(core->settings_mutex);
    // The receive folder now lies below a regular file, so creating it fails with "Not a
    // directory". The lock is needed because the settings are shared with the rest of the core.
    core->settings.receive_dir = at("Photos/inside").string();
  }
  ASSERT_TRUE(feed({begin("b", "a.jpg", 1), data("x"), end(), begin("b", "b.jpg", 1), end(), bye()}).ok());
  auto p = rx.try_recv();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->is(PacketKind::Cancel));
  EXPECT_EQ(payload_text(*p), R"({"batch":"b","reason":"write_failed"})");
  // The batch stays blocked after the first failure, so its second begin sends no further Cancel.
  EXPECT_FALSE(rx.try_recv().has_value());  // the second file was ignored
  EXPECT_EQ(item("in-b")->state, ItemState::Failed);
  EXPECT_EQ(*item("in-b")->error, "Not a directory");
}

TEST_F(ReceiveLoop, FailedWriteCancelsTheBatchAndDropsThePartFile) {
  // The file-size limit makes the write fail (EFBIG) as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Lowers the soft limit to 1 MiB and leaves the hard one alone, so the process may raise it
  // again without privileges. The file of 3 MiB is sure to cross it.
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string big(3 << 20, 'x');
  auto r = feed({begin("b", "big.bin", big.size()), data(std::string_view(big)), data("more"), end(), begin("b", "next.bin", 1), data("n"),
                 end(), bye()});
  // The limit holds for the whole process, so it is restored before the result is checked: a
  // failing ASSERT leaves the test at once and would keep later tests under the small limit.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(tree(root.path()).empty());
  auto p = rx.try_recv();
  ASSERT_TRUE(p);
  EXPECT_EQ(payload_text(*p), R"({"batch":"b","reason":"write_failed"})");
  EXPECT_FALSE(rx.try_recv().has_value());  // the rest of the batch was ignored
  EXPECT_EQ(item("in-b")->state, ItemState::Failed);
  EXPECT_TRUE(item("in-b")->error->starts_with("File too large")) << *item("in-b")->error;
}

TEST(PartFile, KeepsTheOrderOfBufferedAndWrittenThroughData) {
  TempDir dir;
  const std::string final_path = (dir.path() / "f.bin").string();
  auto part = PartFile::create(final_path);
  ASSERT_TRUE(part.ok());
  // The sizes are chosen around the buffer: a few bytes, exactly one full buffer, a few bytes
  // again, then a piece that together with "mid" makes kPartBuffer + 1 bytes. Data written
  // directly while earlier bytes still wait in the buffer would end up in front of them.
  const std::string pieces[] = {"head", std::string(kPartBuffer, 'A'), "mid", std::string(kPartBuffer - 2, 'B'), "tail"};
  std::string expected;
  for (const auto& piece : pieces) {
    ASSERT_TRUE(part->append(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size())).ok());
    expected += piece;
  }
  // The order is append, finish, commit. The content is read from the path commit returns, since
  // that is where the file was placed.
  ASSERT_TRUE(part->finish().ok());
  auto placed = part->commit(final_path);
  ASSERT_TRUE(placed.ok());
  EXPECT_TRUE(slurp(*placed) == expected);
  EXPECT_EQ(tree(dir.path()), std::vector<std::string>{"f.bin"});
}

TEST(PartFile, DroppedUnfinishedDeletesItself) {
  TempDir dir;
  {
    // The inner block ends without finish or commit, and the destructor has to remove the file.
    // The folder is checked after that.
    auto part = PartFile::create((dir.path() / "f.bin").string());
    ASSERT_TRUE(part.ok());
    EXPECT_EQ(part->path(), (dir.path() / "f.bin.merovane-part").string());
    ASSERT_TRUE(part->append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("abc"), 3)).ok());
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(ReceiveLoop, ReadErrorDeletesThePartFile) {
  // There is no Bye, so the read after "abc" fails and the loop hands that error on unchanged.
  auto r = feed({begin("b", "a.bin", 10), data("abc")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
  EXPECT_TRUE(tree(root.path()).empty());
  EXPECT_EQ(item("in-b")->state, ItemState::Active);  // the connection's end fails it
}

TEST_F(ReceiveLoop, TextsAndPings) {
  // Publishes a second link whose queue holds one packet. The fixture's `tx` and `rx` still belong
  // to the first link, and the end of the test uses them again.
  auto full = publish_link(1);
  Sender<Packet> small;
  {
    MutexLock lock(core->transfer.link_mutex);
    small = core->transfer.link->tx;
  }
  // Takes the only place in the queue, so a Pong cannot be queued.
  ASSERT_EQ(small.try_send(Packet::make(PacketKind::Ping, {})), SendStatus::Sent);
  PacketSource none;
  // An empty text is still a message, but a number in place of the text and a payload that is not
  // JSON are dropped, hence the single event below.
  std::deque<Packet> packets{with(PacketKind::Text, R"({"text":""})"), with(PacketKind::Text, R"({"text":5})"),
                             with(PacketKind::Text, "not json"), with(PacketKind::Ping, "abc"), bye()};
  // Does not check for an empty queue: it relies on Bye being the last packet and on the loop not
  // reading past it.
  PacketSource source = [&]() -> Result<Packet> {
    Packet p = std::move(packets.front());
    packets.pop_front();
    return p;
  };
  ASSERT_TRUE(transfer_receive_loop(core->transfer, source, small, 1).ok());
  EXPECT_EQ(full.len(), 1u);  // no Pong: the queue was full
  const auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].find("message")->find("text")->as_string(), "");
  EXPECT_EQ(events[0].find("message")->find("dir")->as_string(), "in");

  // With room in the queue, the Pong comes back with the payload of the Ping.
  ASSERT_TRUE(feed({with(PacketKind::Ping, "abc"), bye()}).ok());
  auto pong = rx.try_recv();
  ASSERT_TRUE(pong);
  EXPECT_TRUE(pong->is(PacketKind::Pong));
  EXPECT_EQ(payload_text(*pong), "abc");
}

// A phone-sent file named like a part file must survive a later file whose
// part file would have that name.
TEST_F(ReceiveLoop, APartFileNeverTruncatesAnEarlierFile) {
  // The part file of "x" would normally be "x.merovane-part", which is now the finished file of
  // "b1". Opening it again would wipe "old".
  ASSERT_TRUE(feed({begin("b1", "x.merovane-part", 3), data("old"), end(), begin("b2", "x", 3), data("new"), end(), bye()})
                  .ok());
  EXPECT_EQ(slurp(at("x.merovane-part")), "old");
  EXPECT_EQ(slurp(at("x")), "new");
  EXPECT_EQ(tree(root.path()).size(), 2u);
}

// Below a folder the batch made, a final name is looked up only when the
// batch used it before; below any other folder, always. Either way a taken
// name gives the numbered one, part file included.
TEST_F(ReceiveLoop, TakenNamesBelowTheTopFolderAreNumberedFromThePartFileOn) {
  // The second receive folder already holds "Photos/c.jpg", which the batch did not create and
  // must not overwrite.
  TempDir other;
  fs::create_directories(other.path() / "Photos");
  std::ofstream(other.path() / "Photos" / "c.jpg") << "theirs";
  json::Value extra = json::Value::object();
  extra.set("batch_files", 5);
  std::vector<std::string> parts;
  const auto part_names = [&] {
    for (const auto& base : {root.path(), other.path()}) {
      for (const auto& name : tree(base)) {
        if (name.ends_with(".merovane-part")) parts.push_back(name);
      }
    }
  };
  // Packet 3k + 1 is the data of file k, its part file open.
  ASSERT_TRUE(feed({begin("b", "Photos/a.jpg", 1, extra), data("1"), end(),
                    begin("b", "Photos/a.jpg", 1), data("2"), end(),
                    begin("b", "Photos/sub/a.jpg", 1), data("3"), end(),
                    begin("b", "Photos/c.jpg", 1), data("4"), end(),  // the receive folder changes before this one
                    begin("b", "Photos/d.jpg", 1), data("5"), end(), bye()},
                   [&](std::size_t n) {
                     // At positions 1, 4, 7, 10 and 13 the begin of a file has been handled, so
                     // its part file exists and its name can be recorded.
                     if (n % 3 == 1) part_names();
                     // Packets 0 to 8 are the first three files, so the folder changes just before
                     // the fourth begin. The lock guards the settings against the loop, which
                     // reads the folder anew.
                     if (n == 9) {
                       MutexLock lock(core->settings_mutex);
                       core->settings.receive_dir = other.str();
                     }
                   })
                  .ok());
  EXPECT_EQ(parts, (std::vector<std::string>{"Photos/a.jpg.merovane-part", "Photos/a (2).jpg.merovane-part",
                                             "Photos/sub/a.jpg.merovane-part", "Photos/c (2).jpg.merovane-part",
                                             "Photos/d.jpg.merovane-part"}));
  EXPECT_EQ(tree(root.path()), (std::vector<std::string>{"Photos/a (2).jpg", "Photos/a.jpg", "Photos/sub/a.jpg"}));
  EXPECT_EQ(slurp(at("Photos/a (2).jpg")), "2");
  // The batch keeps the top-level name chosen for its first file: it goes on in "Photos" although
  // that folder exists here, and numbers the file instead. "d.jpg" is free and keeps its name.
  EXPECT_EQ(tree(other.path()), (std::vector<std::string>{"Photos/c (2).jpg", "Photos/c.jpg", "Photos/d.jpg"}));
  EXPECT_EQ(slurp(other.path() / "Photos" / "c.jpg"), "theirs");
  EXPECT_EQ(item("in-b")->state, ItemState::Done);
}

// A file that takes the chosen name while the transfer runs is kept.
TEST_F(ReceiveLoop, FileThatAppearsUnderTheChosenNameIsNotReplaced) {
  // At position 2 "photo.jpg" has been chosen and its part file is open. The name is taken only
  // now, so the check has to be repeated when the file is put in place, and the item's path must
  // follow the new name.
  ASSERT_TRUE(feed({begin("b", "photo.jpg", 3), data("new"), end(), bye()}, [&](std::size_t n) {
                if (n == 2) std::ofstream(at("photo.jpg")) << "user's";
              }).ok());
  EXPECT_EQ(slurp(at("photo.jpg")), "user's");
  EXPECT_EQ(slurp(at("photo (2).jpg")), "new");
  EXPECT_EQ(*item("in-b")->path, at("photo (2).jpg").string());
}

}  // namespace
}  // namespace merovane

namespace merovane {
namespace {

// More bytes than announced end the file at the packet that brings them:
// nothing past the size is written, the phone is told, and a later file of
// the batch is still received.
TEST_F(ReceiveLoop, DataPastTheAnnouncedSizeEndsTheFileAtOnce) {
  // A single packet of 5 MiB for a file of 10 bytes: if it were written before the size is
  // checked, the part file would show it.
  const std::string five_mib(5 << 20, 'x');
  struct Case {
    std::string batch;
    std::vector<std::string_view> chunks;  // of a file announced as 10 bytes
    bool stored;
  };
  const std::vector<Case> cases = {
      {"exact", {"0123", "456789"}, true},
      {"one-over", {"0123456789", "!"}, false},
      {"huge", {five_mib}, false},
  };
  json::Value two = json::Value::object();
  two.set("batch_files", 2);
  for (const Case& c : cases) {
    std::deque<Packet> packets{begin(c.batch, c.batch + ".bin", 10, two)};
    for (auto chunk : c.chunks) packets.push_back(data(chunk));
    std::size_t part_bytes = 0;
    // The position of FileEnd. The step there sees the disk after the last data packet but before
    // the end, which shows that the overrun is caught by the data itself.
    const std::size_t end_at = packets.size();
    packets.push_back(end());
    packets.push_back(begin(c.batch, c.batch + "-next.bin", 1, two));
    packets.push_back(data("n"));
    packets.push_back(end());
    packets.push_back(bye());
    ASSERT_TRUE(feed(std::move(packets), [&](std::size_t n) {
                  if (n != end_at) return;
                  for (const auto& e : fs::directory_iterator(root.path())) {
                    if (e.path().string().ends_with(".merovane-part")) part_bytes += fs::file_size(e.path());
                  }
                }).ok());
    // An upper bound, since the part file of a refused file may already be gone and data of a good
    // one may still be buffered.
    EXPECT_LE(part_bytes, 10u) << c.batch;
    EXPECT_EQ(fs::exists(at(c.batch + ".bin")), c.stored) << c.batch;
    EXPECT_EQ(slurp(at(c.batch + "-next.bin")), "n") << c.batch;
    auto cancel = rx.try_recv();
    if (c.stored) {
      EXPECT_FALSE(cancel.has_value()) << c.batch;
      EXPECT_EQ(item("in-" + c.batch)->state, ItemState::Done);
    } else {
      ASSERT_TRUE(cancel) << c.batch;
      // The reason is the same as for a failed write, but here the batch goes on: its next file is
      // stored and counted, while the item keeps the error of the first.
      EXPECT_EQ(payload_text(*cancel), R"({"batch":")" + c.batch + R"(","reason":"write_failed"})");
      EXPECT_EQ(item("in-" + c.batch)->error.value_or(""), "incomplete file " + c.batch + ":" + c.batch + ".bin");
      EXPECT_EQ(item("in-" + c.batch)->files_done, 1u);
    }
  }
  for (const auto& e : fs::recursive_directory_iterator(root.path())) {
    EXPECT_FALSE(e.path().string().ends_with(".merovane-part")) << e.path();
  }
}

// A phone naming ever new batches: the cancel flags stay as few as the
// listed items while the connection runs, and none outlives it.
TEST_F(ReceiveLoop, CancelFlagsLastOnlyAsLongAsTheirItemAndConnection) {
  // Each batch has one file. Even ones complete; odd ones stay open until the next begin drops
  // them, so both ways of leaving a batch are covered. 300 batches complete 150 files.
  std::deque<Packet> packets;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    packets.push_back(begin("n" + n, "f" + n, 1));
    if (i % 2 == 0) {  // half of them complete
      packets.push_back(data("x"));
      packets.push_back(end());
    }
  }
  std::size_t most = 0;
  const auto flags = [&] {
    MutexLock lock(core->transfer.cancel_flags_mutex);
    return core->transfer.cancel_flags.size();
  };
  // The queue has no Bye, so the run ends with a read error, and the flags must be gone after that
  // as well. The count is taken before each read, while the loop is still running.
  ASSERT_FALSE(feed(std::move(packets), [&](std::size_t) { most = std::max(most, flags()); }).ok());
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, kTransferListLimit);
  EXPECT_EQ(flags(), 0u);
  EXPECT_EQ(tree(root.path()).size(), 150u);
}

}  // namespace
}  // namespace merovane
