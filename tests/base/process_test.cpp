/*
 * Starts real programs, mostly small sh scripts and sleeps, and checks what they receive, what
 * they print and how their end is reported. run_process covers a whole run with output and
 * timeout, while spawn_process hands back a Child that the test kills, waits for or drops. Looking
 * in /proc and at the list of child pids shows that ended children were reaped. The tests need the
 * usual tools in /usr/bin or /bin.
 */
#include "base/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testkit/child_pids.h"
#include "testkit/temp_dir.h"
#include "testkit/tool_dir.h"

namespace merovane {
namespace {

constexpr const char* kSystemPath = "/usr/bin:/bin";

// A script that exits with an error still gives an ok result, with the failure in its status. Only
// a run that could not be carried out fails the test here, and the empty output then lets the
// caller go on.
ProcessOutput run_sh(const std::string& script) {
  ProcessSpec spec;
  spec.argv = {"sh", "-c", script};
  spec.search_path = kSystemPath;
  auto r = run_process(spec);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : ProcessOutput{};
}

TEST(Process, ArgumentsReachTheProgramVerbatim) {
  ProcessSpec spec;
  // printf repeats its format for each remaining argument, so every argument shows in brackets of
  // its own, the empty one included. A shell in between would have split or expanded them.
  spec.argv = {"printf", "[%s]\\n", "two words", "$(id)", "; rm -rf x", "'q'", ""};
  spec.search_path = kSystemPath;
  auto r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "[two words]\n[$(id)]\n[; rm -rf x]\n['q']\n[]\n");
  EXPECT_TRUE(r->status.success());
}

TEST(Process, StreamsAreSeparateAndInputIsEmpty) {
  // cat would wait forever on an inherited terminal.
  auto r = run_sh("cat; echo out; echo err >&2");
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Process, ExitStatusTells) {
  struct Case {
    const char* script;
    int code;
    int signal;
  };
  for (const Case& c : {Case{"true", 0, 0}, Case{"exit 3", 3, 0}, Case{"kill -KILL $$", 0, SIGKILL},
                        Case{"kill -TERM $$", 0, SIGTERM}}) {
    const auto r = run_sh(c.script);
    EXPECT_EQ(r.status.code, c.code) << c.script;
    EXPECT_EQ(r.status.signal, c.signal) << c.script;
    EXPECT_EQ(r.status.success(), c.code == 0 && c.signal == 0) << c.script;
  }
}

TEST(Process, NoDescriptorLeaksIntoTheChild) {
  // Opened the careless way, as a library might.
  const int stray = ::open("/dev/null", O_RDONLY);  // NOLINT: no O_CLOEXEC on purpose
  // A descriptor below 3 would be covered by the child's own standard streams, and a leak would
  // not show.
  ASSERT_GE(stray, 3);
  const auto r = run_sh("ls /proc/$$/fd");
  ::close(stray);
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST(Process, ChildGetsDefaultSigpipeWhileWeIgnoreIt) {
  // An ignored signal stays ignored across exec, so the child has the default action only if it is
  // reset before the program starts.
  auto* old = std::signal(SIGPIPE, SIG_IGN);
  const auto r = run_sh("grep SigIgn /proc/$$/status");
  std::signal(SIGPIPE, old);
  // Skips the label by its characters, none of which is a hex digit, and leaves the mask.
  const auto hex = r.out.substr(r.out.find_first_not_of("SigIgn:\t "));
  const unsigned long long ignored = std::stoull(hex, nullptr, 16);
  // Signal n is bit n - 1 of the mask: SIGPIPE is 13 on Linux, so bit 12, 0x1000.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

TEST(Process, EnvironmentOverridesKeepTheRest) {
  ProcessSpec spec;
  // ${HOME:+home} prints the word only when HOME is set and not empty, which shows that an
  // inherited variable survived without depending on its value.
  spec.argv = {"sh", "-c", "echo \"$MEROVANE_X|${HOME:+home}\""};
  spec.search_path = kSystemPath;
  spec.env = {{"MEROVANE_X", "a b"}};
  ::setenv("HOME", "/root", 0);
  auto r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "a b|home\n");
}

TEST(Process, FindsTheFirstExecutableOnTheSearchPath) {
  testkit::ToolDir first;
  testkit::ToolDir second;
  // The first folder holds both names in a form that cannot be run, a plain file and a directory,
  // so the search has to pass over them and go on.
  std::ofstream(first.path() + "/tool") << "not executable\n";
  std::filesystem::create_directory(first.path() + "/dir");
  second.script("tool", "echo second");
  second.script("dir", "echo second");
  const std::string path = first.path() + ":" + second.path();
  EXPECT_EQ(find_program("tool", path), second.path() + "/tool");
  EXPECT_EQ(find_program("dir", path), second.path() + "/dir");
  // A name with a slash is taken as a path, so the empty search path does not matter.
  EXPECT_EQ(find_program("/bin/sh", ""), "/bin/sh");
  EXPECT_EQ(find_program("tool", first.path()), std::nullopt);

  ProcessSpec spec;
  spec.argv = {"no-such-program-here"};
  spec.search_path = path;
  // The failure comes back from the spawn itself as errno text, not later as an exit status of the
  // child.
  auto r = spawn_process(spec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), errno_text(ENOENT));
}

TEST(Process, FileWithoutInterpreterLineIsNotHandedToAShell) {
  testkit::TempDir dir;
  const std::string file = dir.str() + "/tool";
  // execvp would pass such a file to /bin/sh after ENOEXEC; the file named ran would then appear.
  std::ofstream(file) << "touch " << dir.str() << "/ran\n";
  ::chmod(file.c_str(), 0755);
  ProcessSpec spec;
  spec.argv = {"tool"};
  spec.search_path = dir.str();
  auto r = spawn_process(spec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), errno_text(ENOEXEC));
  EXPECT_FALSE(std::filesystem::exists(dir.str() + "/ran"));
}

// A zombie still has its /proc entry, so false means that the child was reaped and not merely that
// it ended.
bool exists_in_proc(pid_t pid) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

TEST(Process, KillAndWaitReap) {
  ProcessSpec spec;
  spec.argv = {"sleep", "30"};
  spec.search_path = kSystemPath;
  auto child = spawn_process(spec);
  ASSERT_TRUE(child.ok());
  const pid_t pid = child->pid();
  // A zero wait is a poll: an ok result around an empty optional means the child still runs.
  EXPECT_TRUE(child->wait_for(std::chrono::milliseconds(0))->has_value() == false);
  ASSERT_TRUE(child->kill(SIGKILL).ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(exists_in_proc(pid));
  // Reaped: its pid may be someone else's now, so nothing is sent or awaited.
  EXPECT_FALSE(child->kill(SIGKILL).ok());
  EXPECT_FALSE(child->wait().ok());
}

TEST(Process, DroppedChildIsKilledAndReaped) {
  ProcessSpec spec;
  spec.argv = {"sleep", "30"};
  spec.search_path = kSystemPath;
  pid_t pid = -1;
  {
    auto child = spawn_process(spec);
    ASSERT_TRUE(child.ok());
    pid = child->pid();
  }
  // There is no retry here, so dropping the Child must have waited for its end before the block
  // was left.
  EXPECT_FALSE(exists_in_proc(pid));
}

TEST(Process, PipedOutputSeesEndOfStreamWhenKilled) {
  ProcessSpec spec;
  spec.argv = {"sleep", "30"};
  spec.search_path = kSystemPath;
  spec.err = ChildStdio::Null;
  auto child = spawn_process(spec);
  ASSERT_TRUE(child.ok());
  UniqueFd out = std::move(child->stdout_pipe());
  ASSERT_TRUE(child->kill(SIGKILL).ok());
  char c = 0;
  // read returns 0 only once every write end is closed, the parent's copy included. One left open
  // would block this call for good.
  EXPECT_EQ(::read(out.get(), &c, 1), 0);
  EXPECT_TRUE(child->wait().ok());
}

TEST(Process, TimeoutKillsAndReapsWhatRunsTooLong) {
  struct Case {
    const char* script;
    ChildStdio out;
    bool timed_out;
    const char* printed;
  };
  // exec puts the sleep in place of the shell, so the kill reaches the sleeper itself and no
  // grandchild keeps the pipe open. What was printed before the deadline is still returned.
  const Case cases[] = {
      {"echo done", ChildStdio::Pipe, false, "done\n"},
      {"echo started; exec sleep 30", ChildStdio::Pipe, true, "started\n"},
      // Nothing to read: the wait for the exit has the deadline too.
      {"exec sleep 30", ChildStdio::Null, true, ""},
  };
  for (const Case& c : cases) {
    ProcessSpec spec;
    spec.argv = {"sh", "-c", c.script};
    spec.search_path = kSystemPath;
    spec.out = c.out;
    spec.timeout = std::chrono::milliseconds(300);
    auto r = run_process(spec);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->timed_out, c.timed_out) << c.script;
    EXPECT_EQ(r->out, c.printed) << c.script;
    EXPECT_EQ(r->status.signal, c.timed_out ? SIGKILL : 0) << c.script;
    EXPECT_TRUE(testkit::child_pids().empty()) << c.script;
  }
}

// Asks the kernel by opening a pidfd for this very process. Without one the nap counter may grow,
// so the callers check it only when this is true.
bool kernel_has_pidfd() {
  const long fd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

// Tools such as pactl close their output a moment before they end; the wait
// that follows must still see the exit status, keep its deadline, and wake
// when the child ends rather than look again after a nap.
TEST(Process, WaitAfterTheOutputClosedKeepsStatusAndDeadline) {
  struct Case {
    const char* script;
    int timeout_ms;
    bool timed_out;
    int code;
    int signal;
  };
  // exec >&- 2>&- closes both streams while the process lives on. In the first case the output
  // ends about 0.2 s before the exit with 7.
  const Case cases[] = {
      {"echo out; exec >&- 2>&-; sleep 0.2; exit 7", 5000, false, 7, 0},
      {"exec >&- 2>&-; sleep 0.1; kill -TERM $$", 5000, false, 0, SIGTERM},
      {"echo out; exec >&- 2>&-; exec sleep 30", 300, true, 0, SIGKILL},
  };
  // The counter runs on across tests, so only its growth from here is compared.
  const std::uint64_t naps = child_wait_naps();
  for (const Case& c : cases) {
    ProcessSpec spec;
    spec.argv = {"sh", "-c", c.script};
    spec.search_path = kSystemPath;
    spec.timeout = std::chrono::milliseconds(c.timeout_ms);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run_process(spec);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->timed_out, c.timed_out) << c.script;
    EXPECT_EQ(r->status.code, c.code) << c.script;
    EXPECT_EQ(r->status.signal, c.signal) << c.script;
    if (c.timed_out) {
      // Only the lower bound is checked, since a busy machine may take longer.
      EXPECT_GE(took, std::chrono::milliseconds(c.timeout_ms)) << c.script;
    }
    EXPECT_TRUE(testkit::child_pids().empty()) << c.script;
  }
  if (kernel_has_pidfd()) {
    EXPECT_EQ(child_wait_naps(), naps);
  }
}

TEST(Process, WaitForReapsOnlyAnEndedChild) {
  ProcessSpec spec;
  spec.argv = {"sleep", "30"};
  spec.search_path = kSystemPath;
  spec.out = ChildStdio::Null;
  spec.err = ChildStdio::Null;
  auto child = spawn_process(spec);
  ASSERT_TRUE(child.ok());
  const std::uint64_t naps = child_wait_naps();
  for (const int ms : {0, 50}) {
    auto r = child->wait_for(std::chrono::milliseconds(ms));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r->has_value()) << ms;
    EXPECT_TRUE(child->running()) << ms;
  }
  // The thread gets a copy of the pid, so the Child itself is used by the waiting thread alone.
  std::thread killer([pid = child->pid()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid, SIGKILL);
  });
  auto ended = child->wait_for(std::chrono::seconds(10));
  killer.join();
  ASSERT_TRUE(ended.ok() && ended->has_value());
  EXPECT_EQ((*ended)->signal, SIGKILL);
  EXPECT_FALSE(child->running());
  // Once reaped, a further wait is an error and not an empty optional, which would mean still
  // running.
  EXPECT_FALSE(child->wait_for(std::chrono::milliseconds(0)).ok());
  if (kernel_has_pidfd()) {
    EXPECT_EQ(child_wait_naps(), naps);
  }
}

// The parent-death signal follows the thread that started the child: a
// child outliving that thread is killed, which is why every Child is
// started on the thread that reaps it.
TEST(Process, ChildDiesWithTheThreadThatStartedIt) {
  // Declared outside the thread so that it outlives it. Otherwise dropping the Child would do the
  // killing, and the parent-death signal would go untested.
  Child child;
  std::thread([&child] {
    ProcessSpec spec;
    spec.argv = {"sleep", "30"};
    spec.search_path = kSystemPath;
    auto started = spawn_process(spec);
    if (started.ok()) child = std::move(*started);
  }).join();
  // The signal may have arrived already, yet running() stays true until a wait has collected the
  // status.
  ASSERT_TRUE(child.running());
  auto ended = child.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(ended.ok() && ended->has_value());
  EXPECT_EQ((*ended)->signal, SIGKILL);
}

}  // namespace
}  // namespace merovane
