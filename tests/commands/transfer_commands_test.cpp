/*
 * Runs transfer, receive-folder and virtual-camera commands by name with JSON arguments and
 * compares the answer text, where a rejection starts with "error: ". The test host supplies the
 * pickers' results through its answer functions and logs each picker or opener call, so a test can
 * check what was opened and in which order. Settings and transfer items live in the shared core,
 * and direct access to them here holds settings_mutex or items_mutex. Receive-folder tests also
 * look at the disk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/mutex.h"
#include "command_fixture.h"
#include "lib/commands/commands.h"
#include "vcam/linux/vcam_status.h"

namespace merovane::testing_commands {
namespace {

namespace fs = std::filesystem;

class TransferCommands : public CoreFixture {
 protected:
  std::string receive_dir() const { return (root.path() / "Downloads" / "Merovane").string(); }
  // The size is read under items_mutex and returned by value, so the result is a snapshot that may
  // be outdated once the lock is gone.
  std::size_t item_count() {
    MutexLock lock(core->transfer.items_mutex);
    return core->transfer.items.size();
  }
};

TEST_F(TransferCommands, TransferStateAddsTheReceiveFolderAmongSortedKeys) {
  EXPECT_EQ(call("transfer_state"),
            R"({"connected":false,"items":[],"messages":[],"receive_dir":")" + receive_dir() + "\"}");
  {
    // The inner block gives settings_mutex back before the command runs; a command that takes the
    // same mutex would otherwise block.
    MutexLock lock(core->settings_mutex);
    core->settings.receive_dir = "/srv/in\xFF";  // a folder name that is no UTF-8
  }
  // The lone byte FF turns into U+FFFD, which is EF BF BD in UTF-8, so the answer still parses as
  // JSON.
  EXPECT_EQ(parse_answer(call("transfer_state")).find("receive_dir")->as_string(), "/srv/in\xEF\xBF\xBD");
}

TEST_F(TransferCommands, WithoutATransferConnectionTheTransferErrorsReachThePage) {
  struct Case {
    const char* name;
    json::Value args;
    const char* answer;
  };
  // The order of checks shows in the answers: blank text is "empty" even without a connection,
  // while an empty path list still gets "not_connected". Cancelling an id that is not in the list
  // is no error.
  const Case cases[] = {
      {"send_text", args({{"text", " \t "}}), "error: empty"},
      {"send_text", args({{"text", "hello"}}), "error: not_connected"},
      {"send_paths", args({{"paths", json::Array{"/etc/hostname"}}}), "error: not_connected"},
      {"send_paths", args({{"paths", json::Array{}}}), "error: not_connected"},
      {"cancel_transfer", args({{"id", "out-9-9"}}), "null"},
      {"clear_transfers", json::Value::object(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.answer) << c.name << " " << json::to_string(c.args);
  EXPECT_EQ(item_count(), 0u);
}

TEST_F(TransferCommands, PickAndSendChoosesThePickerByTheExactKindAndDropsWhatIsNoLocalPath) {
  struct Case {
    const char* kind;
    const char* picker;
  };
  // One usable path among the three entries is enough to reach the send step and its not_connected
  // error; with none left the answer would be null, as checked further down.
  host.files_answer = [] { return std::vector<std::string>{"/etc/hostname", "https://remote/x", ""}; };
  host.folder_answer = [] { return std::string("/etc"); };
  for (const auto& c : {Case{"files", "files:files"}, Case{"folder", "folder"}, Case{"Folder", "files:files"},
                        Case{"", "files:files"}}) {
    // The host's log grows over the whole test, so each round compares against its own starting
    // count and expects exactly one new picker.
    const auto before = host.calls().size();
    // The picker opens whatever the connection; not_connected comes after.
    EXPECT_EQ(call("pick_and_send", args({{"kind", c.kind}})), "error: not_connected") << c.kind;
    const auto calls = host.calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), c.picker) << c.kind;
  }
  // Only entries that are no local path: nothing to send, not an error.
  host.files_answer = [] { return std::vector<std::string>{"sftp://host/file"}; };
  EXPECT_EQ(call("pick_and_send", args({{"kind", "files"}})), "null");
  EXPECT_EQ(commands::pick_paths_blocking(host, "files"), std::vector<std::string>{});
  // Cancelled: null, nothing queued.
  host.files_answer = nullptr;
  EXPECT_EQ(call("pick_and_send", args({{"kind", "files"}})), "null");
  EXPECT_EQ(item_count(), 0u);
}

TEST_F(TransferCommands, TwoPickersAtOnceEachAnswerOnTheirOwn) {
  std::atomic<int> open{0};
  std::atomic<bool> release{false};
  // Both pickers block here until release is set. The loop gives up after 1000 sleeps of 5 ms,
  // about 5 seconds, so a failure ends the test instead of hanging it.
  host.files_answer = [&]() -> std::optional<std::vector<std::string>> {
    ++open;
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(5ms);
    return std::nullopt;
  };
  Answers first, second;
  // The call has to return while its picker is still open, or the second one could not start in
  // time. The lambda refers to local variables, so both answers must be awaited before the test
  // ends.
  ASSERT_TRUE(invoke_handler(host, CommandCall{"pick_and_send", args({{"kind", "files"}}), first.sink()}));
  ASSERT_TRUE(invoke_handler(host, CommandCall{"pick_and_send", args({{"kind", "files"}}), second.sink()}));
  for (int i = 0; i < 1000 && open < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(open.load(), 2) << "both pickers are open at the same time";
  EXPECT_EQ(first.count() + second.count(), 0u);
  release = true;
  EXPECT_EQ(first.wait(), "null");
  EXPECT_EQ(second.wait(), "null");
}

TEST_F(TransferCommands, OpenReceivedRevealsAnExistingFileAndOtherwiseOpensTheFolder) {
  const auto file = root.path() / "got" / ".." / "a file.txt";
  // The folder "got" must exist for "got/.." to resolve when the file is written. The reveal call
  // is expected with the shortened path, without "got/..".
  fs::create_directories(root.path() / "got");
  ASSERT_TRUE(write_file(file.string(), "x").ok());
  EXPECT_EQ(call("open_received", args({{"path", file.string()}})), "null");
  // Checked first so that the folder found afterwards can only come from the command.
  ASSERT_FALSE(fs::exists(receive_dir()));
  EXPECT_EQ(call("open_received"), "null");
  EXPECT_TRUE(fs::is_directory(receive_dir())) << "made with its parents";
  EXPECT_EQ(call("open_received", args({{"path", (root.path() / "deleted.txt").string()}})), "null");
  const std::string folder_uri = "open:file://" + (root.path() / "Downloads" / "Merovane").string();
  // Three commands, three entries: the existing file is revealed, while no path and a path to a
  // missing file both open the receive folder.
  EXPECT_EQ(host.calls(), (std::vector<std::string>{"reveal:" + (root.path() / "a file.txt").string(), folder_uri,
                                                    folder_uri}));
}

TEST_F(TransferCommands, OpenReceivedRejectsWithTheFileSystemsOrTheOpenersText) {
  ASSERT_TRUE(write_file((root.path() / "plain").string(), "x").ok());
  {
    MutexLock lock(core->settings_mutex);
    // "plain" is a regular file, so creating a folder below it fails and the system's error text
    // becomes the answer.
    core->settings.receive_dir = (root.path() / "plain" / "in").string();
  }
  EXPECT_EQ(call("open_received"), "error: Not a directory");
  {
    MutexLock lock(core->settings_mutex);
    core->settings.receive_dir = (root.path() / "in").string();
  }
  host.opener_result = Error("no file manager");
  EXPECT_EQ(call("open_received"), "error: no file manager");
  EXPECT_TRUE(fs::is_directory(root.path() / "in")) << "the folder made before the opener failed stays";
}

TEST(FileUri, EscapesEverythingButUnreservedBytesAndSlashes) {
  EXPECT_EQ(commands::file_uri("/home/ana/Merovane"), "file:///home/ana/Merovane");
  // Escaping works byte by byte with upper-case hex: the three-byte letter becomes %E0%A6%95, and
  // a literal % becomes %25.
  EXPECT_EQ(commands::file_uri("/a b/%#?/\xE0\xA6\x95~-._"), "file:///a%20b/%25%23%3F/%E0%A6%95~-._");
}

TEST_F(TransferCommands, ChooseReceiveDirStoresAChosenFolderAndAnswersTheEffectiveOne) {
  // The mark makes a later save visible, so cancelling and choosing a remote folder can both be
  // shown to write nothing.
  mark_settings_file();
  EXPECT_EQ(call("choose_receive_dir"), json::quote(receive_dir())) << "cancelled";
  EXPECT_FALSE(settings_file_rewritten());

  host.folder_answer = [] { return std::string("smb://share/in"); };
  EXPECT_EQ(call("choose_receive_dir"), json::quote(receive_dir())) << "no local path";
  EXPECT_FALSE(settings_file_rewritten());

  const auto chosen = (root.path() / "Incoming").string();
  host.folder_answer = [&] { return chosen; };
  EXPECT_EQ(call("choose_receive_dir"), json::quote(chosen));
  // The choice must reach both places: the saved file here, and the settings in memory through
  // transfer_state below.
  EXPECT_EQ(settings_from_text(settings_text()).value().receive_dir, chosen);
  EXPECT_EQ(parse_answer(call("transfer_state")).find("receive_dir")->as_string(), chosen);
}

TEST_F(TransferCommands, SetupVcamWithoutTheModuleIsRejectedAndStillRefreshesTheOutput) {
  // With the module installed the command would really run the privileged
  // set-up on this machine.
  if (v4l2loopback_installed()) GTEST_SKIP() << "v4l2loopback is installed here";
  EXPECT_EQ(call("setup_vcam"),
            "error: v4l2loopback is not installed. Install v4l2loopback-dkms with your package manager first.");
  EXPECT_EQ(take_refreshes(), 1u);
}

}  // namespace
}  // namespace merovane::testing_commands
