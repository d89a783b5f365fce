#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/fd.h"

namespace merovane {

// What a child's standard stream is connected to.
enum class ChildStdio {
  Null,     // /dev/null
  Inherit,  // this process's stream
  Pipe,     // a pipe whose other end this process holds
};

// How to start a program. Never through a shell: the arguments reach the
// program exactly as given.
struct ProcessSpec {
  // argv[0] is the program: a name looked up on the search path, or a path
  // when it contains '/'. It is also the child's argv[0].
  std::vector<std::string> argv;
  // ':'-separated folders; none means this process's PATH (or the system's
  // default path when PATH is unset).
  std::optional<std::string> search_path;
  // Set in the child's environment over a copy of this process's.
  std::vector<std::pair<std::string, std::string>> env;
  ChildStdio in = ChildStdio::Null;
  ChildStdio out = ChildStdio::Pipe;
  ChildStdio err = ChildStdio::Pipe;
  // run_process only: the longest it waits for the child to end. Past it
  // the child is killed (SIGKILL) and reaped, and the output says timed_out.
  // None waits for as long as the child runs.
  std::optional<std::chrono::milliseconds> timeout;
};

// How a child ended.
struct ExitStatus {
  int code = 0;    // exit status; meaningful when signal is 0
  int signal = 0;  // the signal that killed it, 0 when it exited
  bool success() const { return signal == 0 && code == 0; }
};

// A started child process. Every descriptor this process opens is
// close-on-exec and the child starts with nothing open but its three
// standard streams, so no descriptor leaks into it. The child is reaped by
// wait(); a Child destroyed before that kills (SIGKILL) and reaps it, so no
// zombie remains. Not thread-safe: one owner uses it.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // False once reaped (or for an empty handle).
  bool running() const { return pid_ > 0 && !reaped_; }

  // This process's ends of the pipes asked for in ProcessSpec; empty otherwise.
  UniqueFd& stdin_pipe() { return in_; }
  UniqueFd& stdout_pipe() { return out_; }
  UniqueFd& stderr_pipe() { return err_; }

  // Sends `sig`. Fails with the system's text, or with ESRCH's text once the
  // child was reaped (its pid may belong to another process by then).
  Result<void> kill(int sig = SIGKILL);
  // Waits for the child to end and reaps it.
  Result<ExitStatus> wait();
  // Reaps the child if it has ended within `timeout`; none while it runs.
  // Returns as soon as the child ends (woken through a pidfd); only where
  // the kernel gives none does it look again every millisecond.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);

 private:
  friend Result<Child> spawn_process(const ProcessSpec& spec);
  Result<std::optional<ExitStatus>> reap(bool block);
  void finish();

  pid_t pid_ = -1;
  bool reaped_ = false;
  UniqueFd in_, out_, err_;
};

// How many times Child::wait_for has slept for lack of a pidfd, in this
// process so far: 0 on every kernel from 5.3 on.
std::uint64_t child_wait_naps();

// Finds `name` as the system's exec would: a name with '/' is returned as
// is; otherwise the first regular, executable file `folder/name` along
// `search_path` (an empty folder is the current one). None when not found.
std::optional<std::string> find_program(std::string_view name, std::string_view search_path);

// This process's PATH, or the system's default path when it is unset.
std::string default_search_path();

// Starts the program. Fails with the system's text when it cannot be found
// or executed (ENOENT for a program not on the search path). The child's
// SIGPIPE is the default action even when this process ignores it.
// The child gets SIGKILL when this process dies, so a killed program leaves
// no tool behind. The system ties that signal to the calling thread: the
// child is also killed when the thread that started it ends. Start a child
// on the thread that owns and reaps it (run_process does), or on one that
// outlives it.
Result<Child> spawn_process(const ProcessSpec& spec);

// What a program printed and how it ended.
struct ProcessOutput {
  ExitStatus status;
  std::string out;  // everything written to standard output (when piped)
  std::string err;  // everything written to standard error (when piped)
  // ProcessSpec::timeout passed: the child was killed; status tells how it
  // ended and out/err hold what it wrote until then.
  bool timed_out = false;
};

// Starts the program, reads its piped standard output and error to their
// end, and waits for it, at most spec.timeout when one is given. A piped
// standard input is closed at once (empty).
Result<ProcessOutput> run_process(const ProcessSpec& spec);

}  // namespace merovane
