// What the real program in its window-less mode makes of what a phone may
// legally send: names too long for the file system, batches that lose a
// file, texts and names cut inside a surrogate pair.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "file_helpers.h"
#include "program_fixture.h"
#include "wire/packet.h"

namespace merovane {
namespace {

using testing_transfer::obj;
using testing_transfer::ProgramRun;
using testing_transfer::slurp;
using testing_transfer::tree;
using testkit::PhoneSim;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string times(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

class ReceiveProgram : public testing::Test {
 protected:
  // Sends one file of `batch` whole (`announced` files in the batch).
  void send_file(const std::string& batch, const std::string& id, const std::string& path, const std::string& body,
                 std::uint64_t announced = 1) {
    ASSERT_TRUE(phone.send_json(PacketKind::FileBegin, obj({{"id", id},
                                                            {"batch", batch},
                                                            {"path", path},
                                                            {"size", body.size()},
                                                            {"batch_files", announced}}))
                    .ok());
    ASSERT_TRUE(phone.send(PacketKind::FileData, body).ok());
    ASSERT_TRUE(phone.send_json(PacketKind::FileEnd, obj({{"id", id}})).ok());
  }

  testkit::TempDir inbox;
  ProgramRun run{MEROVANE_PROGRAM, inbox.str()};
  PhoneSim phone = run.connect_transfer();
  bool linked = run.wait_link(true);
};

// Names past the 255-byte limit of a path component, once the part-file
// suffix or a " (n)" is added, are cut at a character boundary keeping the
// extension, folders included; the same name twice still gets a name of
// its own.
TEST_F(ReceiveProgram, NamesTooLongForTheFileSystemAreShortenedToFit) {
  ASSERT_TRUE(linked);
  const std::string e = "\xc3\xa9";
  const std::string pdf = std::string(246, 'a') + ".pdf";  // 250 bytes
  const std::string folder = std::string(300, 'F');
  const std::string txt = std::string(250, 'b') + ".txt";
  struct Case {
    std::vector<std::string> paths;  // one batch
    std::vector<std::string> stored;
  };
  const std::vector<Case> cases = {
      {{pdf}, {std::string(221, 'a') + ".pdf"}},
      {{pdf}, {std::string(221, 'a') + " (2).pdf"}},
      {{times(e, 148) + ".jpg"}, {times(e, 110) + ".jpg"}},  // 300 bytes
      {{folder + "/" + txt}, {std::string(225, 'F') + "/" + std::string(221, 'b') + ".txt"}},
      {{folder + "/" + txt}, {std::string(225, 'F') + " (2)/" + std::string(221, 'b') + ".txt"}},
      {{"Photos/" + txt, "Photos/" + txt},
       {"Photos/" + std::string(221, 'b') + ".txt", "Photos/" + std::string(221, 'b') + " (2).txt"}},
  };
  std::vector<std::string> all;
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    const std::string batch = "long-" + std::to_string(n);
    for (std::size_t i = 0; i < c.paths.size(); ++i) {
      send_file(batch, batch + "-" + std::to_string(i), c.paths[i], "file " + c.stored[i], c.paths.size());
    }
    auto done = run.wait_item("done", "in-" + batch);
    ASSERT_TRUE(done) << batch;
    const std::string top = c.stored[0].substr(0, c.stored[0].find('/'));
    EXPECT_EQ(done->find("path")->as_string(), (inbox.path() / top).string()) << batch;
    for (const auto& stored : c.stored) {
      EXPECT_EQ(slurp(inbox.path() / stored), "file " + stored) << batch;
      all.push_back(stored);
    }
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(tree(inbox.path()), all);
}

// File c1 of a two-file batch ends short, c2 arrives whole: once both have
// been met the item ends "failed" with c1's error, c2 stays, no toast;
// the connection goes on.
TEST_F(ReceiveProgram, ABatchWithAnIncompleteFileEndsFailedWithoutDisconnecting) {
  ASSERT_TRUE(linked);
  ASSERT_TRUE(phone.send_json(PacketKind::FileBegin, obj({{"id", "c1"},
                                                          {"batch", "c"},
                                                          {"path", "one.bin"},
                                                          {"size", 10},
                                                          {"batch_files", 2},
                                                          {"batch_name", "Two files"}}))
                  .ok());
  ASSERT_TRUE(phone.send(PacketKind::FileData, "01234").ok());
  ASSERT_TRUE(phone.send_json(PacketKind::FileEnd, obj({{"id", "c1"}})).ok());
  send_file("c", "c2", "two.bin", "whole", 2);
  std::vector<json::Value> events;
  while (auto e = run.wait_transfer([](const json::Value& v) { return v.find("kind")->as_string() == "item"; }, 5s)) {
    events.push_back(*e->find("item"));
    const std::string state = events.back().find("state")->as_string();
    if (state != "active") break;
  }
  ASSERT_FALSE(events.empty());
  const json::Value& last = events.back();
  EXPECT_EQ(last.find("state")->as_string(), "failed");
  EXPECT_EQ(last.find("error")->as_string(), "incomplete file c1");
  EXPECT_EQ(last.find("files_done")->as_u64(), 1u);
  EXPECT_EQ(tree(inbox.path()), std::vector<std::string>{"two.bin"});
  // Nothing follows: no toast, no other state.
  EXPECT_FALSE(run.take_line([](const std::string& l) { return l.starts_with("TOAST "); }, 500ms));
  EXPECT_FALSE(run.wait_transfer([](const json::Value&) { return true; }, 300ms));
  // Still connected: a later batch is received as usual.
  send_file("d", "d1", "three.bin", "abc");
  EXPECT_TRUE(run.wait_item("done", "in-d"));
  EXPECT_TRUE(run.take_line([](const std::string& l) { return l == "TOAST Received three.bin"; }, 5s));
}

// A receive folder on a disk that fills up: whether the room runs out while
// the file streams in or only when its last buffered bytes go out at its
// end, the phone gets the Cancel of a write failure, the item fails with
// the system's reason, nothing stays behind (under the final name or as a
// part file) and the program receives the next batch once there is room.
TEST_F(ReceiveProgram, AFullDiskFailsTheFileTellsThePhoneAndLeavesNothingBehind) {
  ASSERT_TRUE(linked);
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  if (::mount("tmpfs", inbox.path().c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    const fs::path& at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{inbox.path()};
  const fs::path filler = inbox.path() / "filler";
  struct Case {
    const char* what;
    std::size_t filler_bytes;
    std::size_t file_bytes;
  };
  const Case cases[] = {
      {"runs out while the file streams in", 0, 6u << 20},
      {"runs out at the end of the file", (4u << 20) - (256u << 10), 512u << 10},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string batch = "full" + std::to_string(++round);
    if (c.filler_bytes > 0) {
      ASSERT_TRUE(write_file(filler.string(), std::string(c.filler_bytes, 'f')).ok());
    }
    ASSERT_TRUE(phone.send_json(PacketKind::FileBegin, obj({{"id", batch + "-1"},
                                                            {"batch", batch},
                                                            {"path", "big.bin"},
                                                            {"size", c.file_bytes},
                                                            {"batch_files", 1}}))
                    .ok());
    const std::string chunk(256u << 10, 'x');
    for (std::size_t sent = 0; sent < c.file_bytes; sent += chunk.size()) {
      ASSERT_TRUE(phone.send(PacketKind::FileData, chunk).ok());
    }
    ASSERT_TRUE(phone.send_json(PacketKind::FileEnd, obj({{"id", batch + "-1"}})).ok());
    auto cancel = phone.read_kind(PacketKind::Cancel, 10s);
    ASSERT_TRUE(cancel.ok()) << "the phone was not told: " << cancel.error().message();
    EXPECT_EQ(cancel->text(), R"({"batch":")" + batch + R"(","reason":"write_failed"})");
    const auto failed = run.wait_item("failed", "in-" + batch);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->find("error")->as_string(), errno_text(ENOSPC));
    fs::remove(filler);
    EXPECT_EQ(tree(inbox.path()), std::vector<std::string>{});
  }
  send_file("after", "after-1", "small.txt", "fits");
  EXPECT_TRUE(run.wait_item("done", "in-after"));
  EXPECT_EQ(slurp(inbox.path() / "small.txt"), "fits");
}

// Killed at any moment of a receive, the program leaves under a final name
// only files received whole; what it was writing stays as a part file at
// most. The next start receives into the same folder as usual.
TEST(ReceiveProgramKilled, KilledMidReceiveLeavesOnlyWholeFilesUnderFinalNames) {
  testkit::TempDir inbox;
  std::mt19937 random(2027);
  std::map<std::string, std::string> sent;  // final name -> body
  std::size_t whole = 0, parts = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ProgramRun run{MEROVANE_PROGRAM, inbox.str()};
    PhoneSim phone = run.connect_transfer();
    ASSERT_TRUE(run.wait_link(true));
    const std::string batch = "k" + std::to_string(round);
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 6; ++i) {
      const std::size_t size = random() % (2u << 20);
      files.emplace_back(batch + "-" + std::to_string(i) + ".bin",
                         std::string(size, static_cast<char>('a' + (round * 6 + i) % 26)));
      sent[files.back().first] = files.back().second;
    }
    // The phone streams the batch on at about 64 MB/s (some 200 ms in all);
    // the program is killed meanwhile.
    std::thread streamer([&] {
      for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& [name, body] = files[i];
        const std::string id = batch + "-" + std::to_string(i);
        if (!phone.send_json(PacketKind::FileBegin, obj({{"id", id},
                                                        {"batch", batch},
                                                        {"path", name},
                                                        {"size", body.size()},
                                                        {"batch_files", files.size()}}))
                 .ok()) {
          return;
        }
        for (std::size_t at = 0; at < body.size(); at += 65536) {
          if (!phone.send(PacketKind::FileData, std::string_view(body).substr(at, 65536)).ok()) return;
          std::this_thread::sleep_for(1ms);
        }
        if (!phone.send_json(PacketKind::FileEnd, obj({{"id", id}})).ok()) return;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
    ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
    ASSERT_TRUE(run.program().wait_exit(5s).has_value());
    streamer.join();  // its next send fails: the program's end closed the connection
    for (const auto& name : tree(inbox.path())) {
      if (name.ends_with(".merovane-part")) {
        ++parts;
        continue;
      }
      ++whole;
      ASSERT_TRUE(sent.contains(name)) << name;
      EXPECT_TRUE(slurp(inbox.path() / name) == sent[name]) << name << " is not whole";
    }
  }
  // The kills came both between files and inside one.
  EXPECT_GT(whole, 0u);
  EXPECT_GT(parts, 0u);
  ProgramRun run{MEROVANE_PROGRAM, inbox.str()};
  PhoneSim phone = run.connect_transfer();
  ASSERT_TRUE(run.wait_link(true));
  const std::string body = "after the kills";
  ASSERT_TRUE(phone.send_json(PacketKind::FileBegin, obj({{"id", "z1"},
                                                          {"batch", "z"},
                                                          {"path", "after.txt"},
                                                          {"size", body.size()},
                                                          {"batch_files", 1}}))
                  .ok());
  ASSERT_TRUE(phone.send(PacketKind::FileData, body).ok());
  ASSERT_TRUE(phone.send_json(PacketKind::FileEnd, obj({{"id", "z1"}})).ok());
  EXPECT_TRUE(run.wait_item("done", "in-z"));
  EXPECT_EQ(slurp(inbox.path() / "after.txt"), body);
}

// A name, a batch name or a text cut inside a surrogate pair ("\ud83d"
// alone) reads with U+FFFD for the broken letter.
TEST_F(ReceiveProgram, HalfAnEmojiInANameOrATextBecomesTheReplacementCharacter) {
  ASSERT_TRUE(linked);
  const std::string r = "\xef\xbf\xbd";
  ASSERT_TRUE(phone.send(PacketKind::FileBegin,
                         R"({"id":"e1","batch":"emoji","path":"smile \ud83d.txt","size":2,"batch_name":"Holiday \ud83d"})")
                  .ok());
  ASSERT_TRUE(phone.send(PacketKind::FileData, "hi").ok());
  ASSERT_TRUE(phone.send(PacketKind::FileEnd, R"({"id":"e1"})").ok());
  auto done = run.wait_item("done", "in-emoji");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->find("name")->as_string(), "Holiday " + r);
  EXPECT_EQ(slurp(inbox.path() / ("smile " + r + ".txt")), "hi");
  EXPECT_TRUE(run.take_line([&](const std::string& l) { return l == "TOAST Received Holiday " + r; }, 5s));
  ASSERT_TRUE(phone.send(PacketKind::Text, R"({"text":"see you \ud83d"})").ok());
  auto message = run.wait_transfer([](const json::Value& v) { return v.find("kind")->as_string() == "message"; });
  ASSERT_TRUE(message);
  EXPECT_EQ(message->find("message")->find("text")->as_string(), "see you " + r);
}

// A phone sends half of a 10 MB file in one burst and pauses: the progress
// held back during the burst follows once the gap has passed, so the page
// shows what arrived.
TEST_F(ReceiveProgram, ProgressHeldBackWhenThePhonePausesFollowsWithinTheGap) {
  ASSERT_TRUE(linked);
  constexpr std::uint64_t kSize = 10'000'000;
  ASSERT_TRUE(phone.send_json(PacketKind::FileBegin, obj({{"id", "h1"}, {"batch", "half"}, {"path", "half.bin"},
                                                          {"size", kSize}}))
                  .ok());
  const std::string chunk(1'000'000, 'h');
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(phone.send(PacketKind::FileData, chunk).ok());
  // The phone sends nothing more for now.
  std::optional<json::Value> caught_up;
  while (auto e = run.wait_item("active", "in-half", 3s)) {
    if (e->find("bytes_done")->as_u64() == 5'000'000u) {
      caught_up = e;
      break;
    }
  }
  ASSERT_TRUE(caught_up) << "the page was left behind what arrived";
  EXPECT_EQ(caught_up->find("bytes")->as_u64(), kSize);
  // Nothing more is sent while nothing more arrives.
  EXPECT_FALSE(run.wait_transfer([](const json::Value&) { return true; }, 400ms));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(phone.send(PacketKind::FileData, chunk).ok());
  ASSERT_TRUE(phone.send_json(PacketKind::FileEnd, obj({{"id", "h1"}})).ok());
  auto done = run.wait_item("done", "in-half");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->find("bytes_done")->as_u64(), kSize);
  EXPECT_EQ(fs::file_size(inbox.path() / "half.bin"), kSize);
}

}  // namespace
}  // namespace merovane
