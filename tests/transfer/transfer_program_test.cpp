// The real program in its window-less mode against the simulated phone, over
// loopback TCP.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "file_helpers.h"
#include "random_batch.h"
#include "program_fixture.h"
#include "wire/packet.h"

namespace merovane {
namespace {

using testing_transfer::slurp;
using testing_transfer::tree;
using testing_transfer::obj;
using testing_transfer::ProgramRun;
using testkit::PhoneSim;
using namespace std::chrono_literals;
namespace fs = std::filesystem;



// Members are built in this order and destroyed in reverse: the program needs the path of `inbox`
// when it starts, and both folders outlive `run`. Moving `run` above `inbox` would hand it the
// path of a folder object not built yet. gtest makes a new fixture for each test, so no folder or
// program run is shared between them.
class TransferProgram : public testing::Test {
 protected:
  testkit::TempDir inbox;
  testkit::TempDir outbox;
  ProgramRun run{MEROVANE_PROGRAM, inbox.str()};
};

TEST_F(TransferProgram, TextsBothWaysWithCommandEchoes) {
  // With no phone connected the command is refused, and the refusal comes back in the same echo
  // form as a success: the command line, an arrow, then Ok or Err.
  EXPECT_EQ(run.command("text too early"), R"(CMD text too early -> Err("not_connected"))");
  PhoneSim phone = run.connect_transfer();
  ASSERT_TRUE(run.wait_link(true));
  // Blanks go in two stages. The echo has lost those around the whole line but keeps the two after
  // "text"; the text that reaches the phone has lost those too and is just "hello there".
  EXPECT_EQ(run.command("  text  hello there "), R"(CMD text  hello there -> Ok(""))");
  auto text = phone.read_kind(PacketKind::Text);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->text(), R"({"text":"hello there"})");
  // This wait has to take the outgoing message's event off the stream first. The next wait accepts
  // a message of either direction, so without this one it could return the "out" event and the
  // check for "in" would fail.
  ASSERT_TRUE(run.wait_transfer([](const json::Value& e) {
    return e.find("kind")->as_string() == "message" && e.find("message")->find("dir")->as_string() == "out";
  }));
  ASSERT_TRUE(phone.send_json(PacketKind::Text, obj({{"text", "from the phone"}})).ok());
  auto in = run.wait_transfer([](const json::Value& e) { return e.find("kind")->as_string() == "message"; });
  ASSERT_TRUE(in);
  EXPECT_EQ(in->find("message")->find("text")->as_string(), "from the phone");
  EXPECT_EQ(in->find("message")->find("dir")->as_string(), "in");
  ASSERT_TRUE(phone.send(PacketKind::Bye).ok());
  EXPECT_TRUE(run.wait_link(false));
}

TEST_F(TransferProgram, SendCommandSendsAFolderInNameOrder) {
  const fs::path photos = outbox.path() / "Photos";
  fs::create_directories(photos / "sub");
  // Three bytes over 1 MiB make the file span two data packets, 1048576 and 3 bytes. The files are
  // also created out of name order, b before a, so creation order cannot pass for name order.
  std::ofstream(photos / "b.jpg", std::ios::binary) << std::string(1048576 + 3, 'b');
  std::ofstream(photos / "a.jpg", std::ios::binary) << "a";
  std::ofstream(photos / "sub" / "c.jpg", std::ios::binary) << "c";
  // The folder exists, yet without a link the answer is "not_connected". Once the link is up, a
  // path that does not exist gets "nothing_to_send" instead, so the two refusals can be told
  // apart.
  EXPECT_EQ(run.command("send " + photos.string()), R"(CMD send )" + photos.string() + R"( -> Err("not_connected"))");
  PhoneSim phone = run.connect_transfer();
  ASSERT_TRUE(run.wait_link(true));
  EXPECT_EQ(run.command("send " + (outbox.path() / "missing").string()),
            "CMD send " + (outbox.path() / "missing").string() + R"( -> Err("nothing_to_send"))");
  const std::string echo = run.command("send " + photos.string());
  std::smatch m;
  // The Ok text is the new batch's id, captured here because the item events carry the same id and
  // the final wait looks for it.
  ASSERT_TRUE(std::regex_match(echo, m, std::regex(R"re(CMD send .* -> Ok\("(out-[0-9]+-[0-9]+)"\))re"))) << echo;
  const std::string id = m[1];
  std::vector<std::string> seen;
  std::string current;
  // Stops at the end of the file expected last. Files in another order would end the loop early or
  // run it into the read's 5 s limit, so either way the test fails instead of hanging.
  while (seen.empty() || seen.back() != "end Photos/sub/c.jpg") {
    auto p = phone.read(5s);
    ASSERT_TRUE(p.ok()) << p.error().message();
    if (p->is(PacketKind::FileBegin)) {
      current = p->json().find("path")->as_string();
      seen.push_back("begin " + current);
    }
    // The test takes only the size from a data packet and puts an end down to the path of the
    // latest FileBegin, so the list shows both the file order and how each body was cut.
    if (p->is(PacketKind::FileData)) seen.push_back("data " + std::to_string(p->payload.size()));
    if (p->is(PacketKind::FileEnd)) seen.push_back("end " + current);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"begin Photos/a.jpg", "data 1", "end Photos/a.jpg", "begin Photos/b.jpg",
                                            "data 1048576", "data 3", "end Photos/b.jpg", "begin Photos/sub/c.jpg",
                                            "data 1", "end Photos/sub/c.jpg"}));
  auto done = run.wait_item("done", id);
  ASSERT_TRUE(done);
  // A folder is one item under the folder's own name, with the file in the subfolder counted too:
  // a.jpg, b.jpg and sub/c.jpg make 3.
  EXPECT_EQ(done->find("name")->as_string(), "Photos");
  EXPECT_EQ(done->find("files_done")->as_u64(), 3u);
}

TEST_F(TransferProgram, ThePhonesCancelStopsABatchTheProgramSends) {
  // At 1 MiB a packet this is 64 data packets, so plenty is left to send when the phone cancels
  // after reading the first. A small file could be finished before the cancel arrives.
  std::ofstream(outbox.path() / "big.bin", std::ios::binary) << std::string(64 * 1048576, 'x');
  PhoneSim phone = run.connect_transfer();
  ASSERT_TRUE(run.wait_link(true));
  std::smatch m;
  const std::string echo = run.command("send " + (outbox.path() / "big.bin").string());
  ASSERT_TRUE(std::regex_search(echo, m, std::regex(R"(out-[0-9]+-[0-9]+)")));
  const std::string id = m[0];
  ASSERT_TRUE(phone.read_kind(PacketKind::FileData).ok());
  ASSERT_TRUE(phone.send_json(PacketKind::Cancel, obj({{"batch", id}})).ok());
  // Data already on its way comes before the answer, and read_kind passes over it to the first
  // Cancel. The program confirms with the same batch id and gives no reason, unlike the cancel it
  // raises itself when a file overruns its size.
  auto back = phone.read_kind(PacketKind::Cancel, 10s);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->text(), R"({"batch":")" + id + R"("})");
  EXPECT_TRUE(run.wait_item("cancelled", id));
}

TEST_F(TransferProgram, HostileNamesStayInsideTheReceiveFolder) {
  // Both names are taken before the phone connects, so the batch has to move aside: its "etc"
  // becomes "etc (2)" and its report.pdf becomes "report (2).pdf".
  fs::create_directories(inbox.path() / "etc");
  std::ofstream(inbox.path() / "report.pdf") << "mine";
  PhoneSim phone = run.connect_transfer();
  ASSERT_TRUE(run.wait_link(true));
  // Parent steps are dropped, not resolved: "sub/../../up.txt" ends as "sub/up.txt". Backslashes
  // separate folders as slashes do, so the third path ends as "boot.ini". CON, a device name on
  // Windows, gets an underscore in front. Each control character becomes one underscore: two in
  // "a__b", but one in "x_y", where two bytes encode a single character. The literal "a\x01\x1f"
  // stops before "b" because the hex escape would otherwise take the b in as a further digit.
  const std::vector<std::string> paths = {"../../etc/passwd", "/etc/hostname", "..\\..\\boot.ini", "CON",
                                          "a\x01\x1f" "b", "x\xc2\x85y", "report.pdf", "sub/../../up.txt",
                                          // Names like part files are names like any other, and the
                                          // part file of the later "x" must not take the earlier one's place.
                                          "SCO.merovane-part/in.txt", "x.merovane-part", "x"};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // All eleven files go into one batch that announces its count, so there is a single item to
    // wait for. Its id is "in-" followed by the phone's batch id.
    ASSERT_TRUE(phone.send_json(PacketKind::FileBegin, obj({{"id", std::to_string(i)}, {"batch", "hostile"},
                                                            {"path", paths[i]}, {"size", 2},
                                                            {"batch_files", paths.size()}}))
                    .ok());
    ASSERT_TRUE(phone.send(PacketKind::FileData, "ok").ok());
    ASSERT_TRUE(phone.send_json(PacketKind::FileEnd, obj({{"id", std::to_string(i)}})).ok());
  }
  ASSERT_TRUE(run.wait_item("done", "in-hostile"));
  // One batch: both files naming "etc" share the one new top-level folder.
  EXPECT_EQ(tree(inbox.path()), (std::vector<std::string>{"SCO.merovane-part/in.txt", "_CON", "a__b", "boot.ini",
                                                           "etc (2)/hostname", "etc (2)/passwd", "report (2).pdf",
                                                           "report.pdf", "sub/up.txt", "x", "x.merovane-part", "x_y"}));
  EXPECT_TRUE(run.take_line([](const std::string& l) { return l.starts_with("TOAST Received "); }, 5s));
}

TEST_F(TransferProgram, ASecondConnectionReplacesTheFirst) {
  PhoneSim first = run.connect_transfer("phone-a");
  ASSERT_TRUE(run.wait_link(true));
  // Only 10 of the 100 announced bytes follow, so the batch is certain to be unfinished when the
  // second phone connects.
  ASSERT_TRUE(first.send_json(PacketKind::FileBegin, obj({{"id", "f"}, {"batch", "b1"}, {"path", "half.bin"}, {"size", 100}})).ok());
  ASSERT_TRUE(first.send(PacketKind::FileData, "0123456789").ok());
  // Without this wait the second connection could arrive before the program has begun the file,
  // and there would be no item to fail.
  ASSERT_TRUE(run.wait_item("active", "in-b1"));
  PhoneSim second = run.connect_transfer("phone-b");
  EXPECT_TRUE(first.closed_within(5s));
  std::vector<std::string> seen;
  // The predicate sees each event up to the one it accepts, and uses that to note the link changes
  // on the way. The replaced phone's batch must fail without the front end being told that the
  // link went down.
  ASSERT_TRUE(run.wait_transfer([&](const json::Value& e) {
    if (e.find("kind")->as_string() == "link") seen.push_back(e.find("connected")->as_bool() ? "up" : "down");
    const json::Value* item = e.find("item");
    return item != nullptr && item->find("state")->as_string() == "failed";
  }));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "down"), 0);
  ASSERT_TRUE(run.wait_link(true));  // the second one's link, published after its reply
  EXPECT_EQ(run.command("text to b"), R"(CMD text to b -> Ok(""))");
  auto text = second.read_kind(PacketKind::Text);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->text(), R"({"text":"to b"})");
  // The ten bytes received for half.bin are gone as well: a replaced connection leaves neither the
  // file nor its part file.
  EXPECT_TRUE(tree(inbox.path()).empty());
}

// The program's side of a hundred transfers that the phone breaks off at
// random points: no part file remains, and each item's last reported state
// says what happened to it.
TEST_F(TransferProgram, RandomDisconnectsLeaveNoPartFileAndFinalStates) {
  // The fixed seed makes each run draw the same plans, so a failing round number can be reproduced
  // as far as the phone's side goes.
  std::mt19937 rng(1221);
  std::ofstream(outbox.path() / "out.bin", std::ios::binary) << std::string(3 * 1048576, 'o');
  std::map<std::string, json::Value> last;  // item id -> its latest event
  // Reads events, keeping the latest item states, until `until` holds.
  const auto follow = [&](const std::function<bool(const json::Value&)>& until) {
    // Each event is stored in `last` before `until` is asked, so a predicate may look at `last`
    // and ignore its argument. When no further event comes the result is false, which the callers
    // turn into a failure.
    for (;;) {
      auto e = run.next_transfer();
      if (!e) return false;
      if (const json::Value* item = e->find("item")) last[item->find("id")->as_string()] = *item;
      if (until(*e)) return true;
    }
  };
  const auto link = [](bool up) {
    return [up](const json::Value& e) { return e.find("kind")->as_string() == "link" && e.find("connected")->as_bool() == up; };
  };
  for (int round = 0; round < 100; ++round) {
    PhoneSim phone = run.connect_transfer();
    ASSERT_TRUE(follow(link(true))) << round;
    const testing_transfer::RandomBatch plan(rng, round);
    if (round % 4 == 0) {
      // As in the in-process test: sent while the phone stops, never left queued.
      std::smatch m;
      const std::string echo = run.command("send " + (outbox.path() / "out.bin").string());
      ASSERT_TRUE(std::regex_search(echo, m, std::regex(R"(out-[0-9]+-[0-9]+)"))) << echo;
      const std::string id = m[0];
      // The count is tested first because indexing the map with an unknown id would insert an
      // empty entry, and the checks on `last` at the end would then trip over it.
      ASSERT_TRUE(follow([&](const json::Value&) { return last.count(id) && last[id].find("state")->as_string() != "queued"; }));
    }
    for (const auto& [kind, payload] : plan.packets) ASSERT_TRUE(phone.send(kind, payload).ok());
    // A complete batch is followed by Bye on about half the draws and by a bare disconnect on the
    // others; both have to leave it "done". A batch broken off midway never gets a Bye.
    if (plan.all_sent && rng() % 2 == 0) {
      ASSERT_TRUE(phone.send(PacketKind::Bye).ok());
    }
    // In these rounds the program is sending out.bin and the phone has not read it. On Linux,
    // closing a socket with unread input resets the connection, which could cost the program
    // packets it has yet to read. So only the phone's sending side ends here, and the full close
    // follows once the link is reported down.
    if (round % 4 == 0) {
      phone.shutdown_write();
    } else {
      phone.close();
    }
    ASSERT_TRUE(follow(link(false))) << round;
    phone.close();
    // The folder is searched right after the link-down event with no grace period, so part files
    // have to be removed before that event is sent. The same holds for the item's final state,
    // read from `last` below.
    for (const auto& e : fs::recursive_directory_iterator(inbox.path())) {
      EXPECT_FALSE(e.path().string().ends_with(".merovane-part")) << round << " " << e.path();
    }
    const std::string id = "in-" + plan.batch;
    // A batch of which nothing was sent must not show up as an item at all. count is used here
    // because operator[] would create the entry it looks for.
    if (plan.nothing_sent()) {
      EXPECT_EQ(last.count(id), 0u) << round;
      continue;
    }
    ASSERT_EQ(last.count(id), 1u) << round;
    EXPECT_EQ(last[id].find("state")->as_string(), plan.all_sent ? "done" : "failed") << round;
    if (!plan.all_sent) {
      EXPECT_EQ(last[id].find("error")->as_string(), "disconnected") << round;
    }
    // This runs for failed batches too: files that arrived whole before the break stay in the
    // folder. Comparing inside EXPECT_TRUE keeps a mismatch from printing both bodies.
    for (std::size_t f = 0; f < plan.bodies.size(); ++f) {
      EXPECT_TRUE(slurp(inbox.path() / ("d" + std::to_string(round)) / ("f" + std::to_string(f))) == plan.bodies[f])
          << round << " " << f;
    }
  }
  // This also covers the items the program sent. Whether out.bin got through before the break is
  // left open, but no item may end as queued, active or cancelled, or failed for another reason.
  for (const auto& [id, item] : last) {
    const std::string state = item.find("state")->as_string();
    EXPECT_TRUE(state == "done" || (state == "failed" && item.find("error")->as_string() == "disconnected"))
        << json::to_string(item);
  }
}

// One whole file of a batch of one, as a phone sends it.
void send_whole(PhoneSim& phone, const std::string& batch, const std::string& path, const std::string& body) {
  // A failed ASSERT leaves only this helper, not the calling test, which goes on and fails at its
  // own wait for the item.
  ASSERT_TRUE(phone.send_json(PacketKind::FileBegin, obj({{"id", batch + "-f"}, {"batch", batch}, {"path", path},
                                                          {"size", body.size()}}))
                  .ok());
  ASSERT_TRUE(phone.send(PacketKind::FileData, body).ok());
  ASSERT_TRUE(phone.send_json(PacketKind::FileEnd, obj({{"id", batch + "-f"}})).ok());
}

TEST_F(TransferProgram, AfterThePhonesCancelALaterFileOfTheBatchIsStoredAndDone) {
  PhoneSim phone = run.connect_transfer();
  ASSERT_TRUE(run.wait_link(true));
  ASSERT_TRUE(phone.send_json(PacketKind::FileBegin, obj({{"id", "a"}, {"batch", "c"}, {"path", "a.bin"}, {"size", 10}})).ok());
  ASSERT_TRUE(phone.send(PacketKind::FileData, "01234").ok());
  // The cancel must meet a file that is half received, 5 of 10 bytes, so the test first waits
  // until the program has reported the item as active.
  ASSERT_TRUE(run.wait_item("active", "in-c"));
  ASSERT_TRUE(phone.send_json(PacketKind::Cancel, obj({{"batch", "c"}})).ok());
  ASSERT_TRUE(run.wait_item("cancelled", "in-c"));
  // The batch id "c" is used again on purpose: the cancel ends what was under way but does not bar
  // the id, and the same item goes from "cancelled" to "done".
  send_whole(phone, "c", "b.bin", "ok");
  auto done = run.wait_item("done", "in-c");
  ASSERT_TRUE(done);
  // Only b.bin counts as done and only b.bin is on disk, while the toast still carries a.bin, the
  // name of the batch's first file.
  EXPECT_EQ(done->find("files_done")->as_u64(), 1u);
  EXPECT_EQ(tree(inbox.path()), std::vector<std::string>{"b.bin"});
  EXPECT_TRUE(run.take_line([](const std::string& l) { return l == "TOAST Received a.bin"; }, 5s));
}

TEST_F(TransferProgram, AFileLongerThanAnnouncedEndsAtOnce) {
  PhoneSim phone = run.connect_transfer();
  ASSERT_TRUE(run.wait_link(true));
  ASSERT_TRUE(phone.send_json(PacketKind::FileBegin, obj({{"id", "big-1"}, {"batch", "big"}, {"path", "ten.bin"}, {"size", 10}})).ok());
  // One packet of 5 MiB for a file announced with 10 bytes. The program must not wait for FileEnd
  // to find out: the cancel and the failed item are both expected before the phone sends one.
  ASSERT_TRUE(phone.send(PacketKind::FileData, std::string(5 << 20, 'x')).ok());
  auto cancel = phone.read_kind(PacketKind::Cancel, 10s);
  ASSERT_TRUE(cancel.ok());
  EXPECT_EQ(cancel->text(), R"({"batch":"big","reason":"write_failed"})");
  auto failed = run.wait_item("failed", "in-big");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->find("error")->as_string(), "incomplete file big-1");
  EXPECT_TRUE(tree(inbox.path()).empty());
  // Late packets for the cancelled file must neither bring it back nor upset the connection, which
  // still takes a normal Bye afterwards.
  ASSERT_TRUE(phone.send(PacketKind::FileData, "more").ok());  // a phone that has not seen it yet
  ASSERT_TRUE(phone.send_json(PacketKind::FileEnd, obj({{"id", "big-1"}})).ok());
  ASSERT_TRUE(phone.send(PacketKind::Bye).ok());
  ASSERT_TRUE(run.wait_link(false));
  EXPECT_TRUE(tree(inbox.path()).empty());
}

// Phones that keep replacing each other's transfer connection while files
// arrive: an older connection's end fails only its own unfinished batch,
// never the newer one's, and each item's last event carries its true state.
TEST_F(TransferProgram, RacingConnectionsEndOnlyTheirOwnBatchesAndReportTrueStates) {
  // The whole history is kept, not just the latest state, because a "failed" that a later "done"
  // covers up would also be an error for a finished batch.
  std::map<std::string, std::vector<std::string>> states;  // item id -> each state reported
  // The condition is tested before each read, so one that already holds returns at once. The time
  // limit covers the whole call; a steady stream of events cannot extend it.
  const auto follow = [&](const std::function<bool()>& until, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!until()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto e = run.next_transfer(left);
      if (!e) return false;
      if (const json::Value* item = e->find("item")) {
        states[item->find("id")->as_string()].push_back(item->find("state")->as_string());
      }
    }
    return true;
  };
  // The count guards the index, which would otherwise insert an empty list, and back() on an empty
  // vector is undefined.
  const auto last_is = [&](const std::string& id, const std::string& state) {
    return states.count(id) != 0 && states[id].back() == state;
  };
  constexpr int kRounds = 30;
  std::vector<PhoneSim> phones;  // kept open: each is ended by the next one's start
  for (int round = 0; round < kRounds; ++round) {
    const std::string r = std::to_string(round);
    phones.push_back(run.connect_transfer(round % 2 == 0 ? "phone-a" : "phone-b"));
    // A later push_back may move the vector's elements, so this reference is good only until the
    // next round adds a phone.
    PhoneSim& phone = phones.back();
    send_whole(phone, "whole-" + r, "w" + r + ".bin", "abcd");
    ASSERT_TRUE(follow([&] { return last_is("in-whole-" + r, "done"); })) << round;
    // The file id "o" is the same on each connection, so the program must not mix up files of
    // different connections by id. The test does not wait for this batch to become active: the
    // next phone connects while it is still being taken in, which is the race wanted here.
    ASSERT_TRUE(phone.send_json(PacketKind::FileBegin, obj({{"id", "o"}, {"batch", "open-" + r}, {"path", "o" + r + ".bin"},
                                                            {"size", 100}}))
                    .ok());
    ASSERT_TRUE(phone.send(PacketKind::FileData, "ab").ok());
  }
  // No later phone replaces the last one, so its open batch fails only when its own connection
  // ends.
  ASSERT_TRUE(phones.back().send(PacketKind::Bye).ok());
  ASSERT_TRUE(follow([&] {
    for (int round = 0; round < kRounds; ++round) {
      if (!last_is("in-open-" + std::to_string(round), "failed")) return false;
    }
    return true;
  }));
  (void)follow([] { return false; }, 1s);  // anything late would show here
  for (int round = 0; round < kRounds; ++round) {
    const std::string r = std::to_string(round);
    const auto& whole = states["in-whole-" + r];
    EXPECT_EQ(std::count(whole.begin(), whole.end(), "failed"), 0) << round;
    EXPECT_EQ(whole.back(), "done") << round;
    EXPECT_EQ(states["in-open-" + r].back(), "failed") << round;
    EXPECT_EQ(slurp(inbox.path() / ("w" + r + ".bin")), "abcd") << round;
  }
}

TEST_F(TransferProgram, AConnectionsThreadsEndWithIt) {
  // Linux lists a process's threads under /proc/<pid>/task, each with its name in comm. A thread
  // may end between the listing and the read; getline then fails and the entry is skipped. The
  // names are sorted because the listing has no order by name.
  const auto xfer_threads = [&] {
    std::vector<std::string> out;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(run.pid()) + "/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name.starts_with("xfer-")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  for (int round = 0; round < 5; ++round) {
    PhoneSim phone = run.connect_transfer();
    ASSERT_TRUE(run.wait_link(true));
    // The link is announced before the sender and the ping thread start.
    const std::vector<std::string> all = {"xfer-ping", "xfer-sender", "xfer-writer"};
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (xfer_threads() != all && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(xfer_threads(), all) << round;
    if (round % 2 == 0) {
      ASSERT_TRUE(phone.send(PacketKind::Bye).ok());
    } else {
      phone.close();
    }
    // Unlike the start, the end is not polled for: all three threads must be gone by the time the
    // link is reported down. Rounds 0, 2 and 4 end with Bye, rounds 1 and 3 with a bare close.
    ASSERT_TRUE(run.wait_link(false));
    EXPECT_EQ(xfer_threads(), std::vector<std::string>{}) << round;
  }
}

// A name taken between the file's FileBegin and its FileEnd, on an ordinary
// file system and on one without exclusive renames or hard links (some FUSE
// mounts, played by a preloaded stand-in): no file is replaced, and the
// item's name, its path and the toast follow the name really used.
TEST(TransferProgramFileSystems, ANameTakenMeanwhileIsNeverReplacedAndTheItemFollowsTheNameUsed) {
  // Options already set in the environment are kept, with the extra one appended after a colon.
  // getenv returns null when the variable is unset, and a std::string must not be built from that.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The stand-in is loaded before the sanitizer runtime, which must be told
  // that this is fine.
  const std::vector<std::string> no_link_fs = {
      std::string("LD_PRELOAD=") + MEROVANE_NO_LINK_FS,
      "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
  for (const auto& env : {std::vector<std::string>{}, no_link_fs}) {
    const std::string label = env.empty() ? "plain" : "no links";
    testkit::TempDir inbox;
    ProgramRun run(MEROVANE_PROGRAM, inbox.str(), env);
    std::ofstream(inbox.path() / "report.pdf") << "mine";
    PhoneSim phone = run.connect_transfer();
    ASSERT_TRUE(run.wait_link(true)) << label;
    ASSERT_TRUE(phone.send_json(PacketKind::FileBegin, obj({{"id", "r"}, {"batch", "r"}, {"path", "report.pdf"}, {"size", 6}})).ok());
    // The part file is open once the item has its path.
    ASSERT_TRUE(run.wait_transfer([](const json::Value& e) {
      const json::Value* item = e.find("item");
      return item != nullptr && !item->find("path")->is_null();
    })) << label;
    // report.pdf is taken from the start, so the program has settled on "report (2).pdf" by now,
    // and the test takes that name as well. At FileEnd the suffix is added to the settled name,
    // giving "report (2) (2).pdf" and not "report (3).pdf".
    std::ofstream(inbox.path() / "report (2).pdf") << "theirs";
    ASSERT_TRUE(phone.send(PacketKind::FileData, "report").ok());
    ASSERT_TRUE(phone.send_json(PacketKind::FileEnd, obj({{"id", "r"}})).ok());
    auto done = run.wait_item("done", "in-r");
    ASSERT_TRUE(done) << label;
    EXPECT_EQ(done->find("name")->as_string(), "report (2) (2).pdf") << label;
    EXPECT_EQ(done->find("path")->as_string(), (inbox.path() / "report (2) (2).pdf").string()) << label;
    EXPECT_TRUE(run.take_line([](const std::string& l) { return l == "TOAST Received report (2) (2).pdf"; }, 5s)) << label;
    EXPECT_EQ(tree(inbox.path()), (std::vector<std::string>{"report (2) (2).pdf", "report (2).pdf", "report.pdf"})) << label;
    EXPECT_EQ(slurp(inbox.path() / "report.pdf"), "mine") << label;
    EXPECT_EQ(slurp(inbox.path() / "report (2).pdf"), "theirs") << label;
    EXPECT_EQ(slurp(inbox.path() / "report (2) (2).pdf"), "report") << label;
  }
}

}  // namespace
}  // namespace merovane
