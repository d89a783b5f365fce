// Without XDG_RUNTIME_DIR the audio bridge's FIFO and locks live in a folder
// of the user's own inside the shared temporary folder; whatever another
// user put under that name first is refused, never used.
#include "audio/linux/runtime_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/fd.h"
#include "base/file.h"
#include "testkit/other_user.h"
#include "testkit/temp_dir.h"

namespace merovane {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;

// The order of the members matters: tmpdir and own are built from tmp, and on destruction the two
// variables are dealt with before the folder they point into goes. With TMPDIR at /tmp/x and user
// id 1000, own is /tmp/x/merovane-1000.
class PrivateAudioFolder : public testing::Test {
 protected:
  testkit::TempDir tmp;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", std::nullopt};
  ScopedEnv tmpdir{"TMPDIR", tmp.str()};
  const std::string own = tmp.str() + "/merovane-" + std::to_string(::geteuid());
};

TEST_F(PrivateAudioFolder, IsMadeOrTakenOverOnlyWhenItIsTheUsersOwnFolder) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
    const char* error;  // "" when the folder is used
  };
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directory(elsewhere);
  // A folder of ours with loose permissions is tightened, not refused. It takes a chmod to plant
  // one, since mkdir's mode is cut by the umask: under 022, 0777 becomes 0755.
  const Case cases[] = {
      {"nothing there", [](const std::string&) {}, ""},
      {"a folder of ours open to all",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0777);
         ::chmod(p.c_str(), 0777);
       },
       ""},
      {"a link to a folder of ours", [&](const std::string& p) { fs::create_directory_symlink(elsewhere, p); },
       ": it is a link"},
      {"a dangling link", [&](const std::string& p) { fs::create_symlink(tmp.path() / "nowhere", p); },
       ": it is a link"},
      {"a file", [](const std::string& p) { (void)write_file(p, ""); }, ": it is not a folder"},
      {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0666); }, ": it is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Clears what the previous case planted. remove_all deletes a link and not its target, so
    // elsewhere survives for the final check.
    fs::remove_all(own, ec);
    c.plant(own);
    auto dir = audio_runtime_dir();
    if (*c.error == '\0') {
      ASSERT_TRUE(dir.ok()) << dir.error().message();
      EXPECT_EQ(*dir, own);
      struct stat st {};
      // lstat looks at the name itself; stat would follow a link and report a folder.
      ASSERT_EQ(::lstat(own.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_uid, ::geteuid());
    } else {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.error().message(), "refusing " + own + c.error);
      EXPECT_FALSE(audio_runtime_path("merovane-mic.fifo").ok());
    }
  }
  // Still empty, so nothing was created through the refused link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(PrivateAudioFolder, AnotherUsersFolderIsRefusedAndOursIsClosedToThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  ASSERT_EQ(::mkdir(own.c_str(), 0777), 0);
  ASSERT_EQ(::chown(own.c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
  auto dir = audio_runtime_dir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "refusing " + own + ": it belongs to another user (uid 65534)");

  // The refused folder is empty, so a plain remove is enough; the next call then makes one of our
  // own.
  fs::remove(own);
  ASSERT_TRUE(audio_runtime_dir().ok());
  const std::string fifo = own + "/merovane-mic.fifo";
  // The FIFO itself is left open to all, so the EACCES below can come only from the closed folder
  // around it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ::chmod(fifo.c_str(), 0666);  // as open as a sound server may make it
  const auto other = [&](const std::function<bool()>& attempt) {
    return testkit::errno_as_other_user([&] { return testkit::errno_of(attempt()); });
  };
  // With O_NONBLOCK, opening a FIFO to read returns at once though it has no writer. A blocking
  // open that was wrongly permitted would hang the test rather than fail it.
  EXPECT_EQ(other([&] { return UniqueFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK)).valid(); }), EACCES)
      << "another user could listen to the microphone";
  EXPECT_EQ(other([&] { return ::mkfifo((own + "/planted").c_str(), 0666) == 0; }), EACCES);
  EXPECT_EQ(other([&] { return UniqueFd(::open((own + "/merovane-audio.lock").c_str(), O_RDONLY | O_CREAT, 0644)).valid(); }),
            EACCES);
}

}  // namespace
}  // namespace merovane
