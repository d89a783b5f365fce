#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/clock.h"

extern char** environ;

namespace merovane {

namespace {

// How the child connects one standard stream, decided before fork so that
// the child only makes system calls.
struct StdioPlan {
  ChildStdio how = ChildStdio::Null;
  int target = 0;
  UniqueFd child_end;  // the pipe end the child takes over; close-on-exec
};

// For a pipe, `ours` receives this process's end. Both ends are
// close-on-exec; the child's dup2 copy is not.
Result<void> plan_stdio(StdioPlan& plan, ChildStdio how, int target, UniqueFd& ours) {
  plan.how = how;
  plan.target = target;
  if (how != ChildStdio::Pipe) return {};
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return errno_error(errno);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const bool child_reads = target == STDIN_FILENO;
  plan.child_end = std::move(child_reads ? read_end : write_end);
  ours = std::move(child_reads ? write_end : read_end);
  return {};
}

// Between fork and exec only async-signal-safe calls: the parent may have
// had other threads holding locks (malloc's among them) at the fork.
[[noreturn]] void exec_child(const std::array<StdioPlan, 3>& stdio, int report, pid_t parent,
                             const char* program, char* const* argv, char* const* envp) {
  auto fail = [report](int err) {
    [[maybe_unused]] ssize_t n = ::write(report, &err, sizeof err);
    ::_exit(127);
  };
  // The child dies with us (SIGKILL, which no tool can ignore), so a killed
  // program leaves no recorder or tool running. Had we died before this
  // call, the signal would never come: check the parent is still ours.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);
  for (const StdioPlan& plan : stdio) {
    int fd = -1;
    if (plan.how == ChildStdio::Inherit) continue;
    if (plan.how == ChildStdio::Null) {
      fd = ::open("/dev/null", plan.target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (fd < 0) fail(errno);
    } else {
      fd = plan.child_end.get();
    }
    if (fd == plan.target) {
      // dup2 onto itself keeps close-on-exec; clear it instead.
      if (::fcntl(fd, F_SETFD, 0) != 0) fail(errno);
    } else if (::dup2(fd, plan.target) < 0) {
      fail(errno);
    }
  }
  // Descriptors opened elsewhere without close-on-exec must not leak; the
  // report pipe stays open (close-on-exec) to tell whether exec worked.
  if (::close_range(static_cast<unsigned>(report + 1), ~0U, 0) != 0) {
    // A kernel before 5.9: close one by one up to the descriptor limit.
    rlimit lim{};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? std::min<rlim_t>(lim.rlim_cur, 65536) : 1024;
    for (rlim_t fd = 3; fd < top; ++fd) {
      if (static_cast<int>(fd) != report) ::close(static_cast<int>(fd));
    }
  } else if (report > 3) {
    (void)::close_range(3, static_cast<unsigned>(report - 1), 0);
  }
  // An ignored SIGPIPE survives exec; tools expect the default.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(program, argv, envp);
  fail(errno);
  ::_exit(127);
}

std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& kv : spec.env) replaced = replaced || kv.first == key;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : spec.env) env.push_back(key + "=" + value);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::atomic<std::uint64_t> wait_naps{0};

// A descriptor that turns readable when the child ends; invalid where the
// kernel has no pidfd_open (before 5.3, or filtered) or descriptors ran out.
// The child is not reaped yet, so its pid cannot belong to another process.
UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#endif
  return UniqueFd();
}

// Milliseconds until `deadline` for poll, rounded up so that the wait never
// ends just short of it.
int poll_ms_until(MonoTime deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - mono_now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  } else {
    s.code = WEXITSTATUS(raw);
  }
  return s;
}

}  // namespace

std::string default_search_path() {
  if (const char* path = std::getenv("PATH"); path != nullptr) return path;
  const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string out(n, '\0');
  ::confstr(_CS_PATH, out.data(), n);
  out.resize(n - 1);
  return out;
}

std::optional<std::string> find_program(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::string(name);
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    const std::string_view folder = search_path.substr(start, end - start);
    std::string candidate = folder.empty() ? std::string(".") : std::string(folder);
    candidate += '/';
    candidate += name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

Result<Child> spawn_process(const ProcessSpec& spec) {
  if (spec.argv.empty()) return errno_error(EINVAL);
  const std::string path = spec.search_path ? *spec.search_path : default_search_path();
  const auto program = find_program(spec.argv[0], path);
  if (!program) return errno_error(ENOENT);

  Child child;
  std::array<StdioPlan, 3> stdio;
  MEROVANE_TRY(plan_stdio(stdio[0], spec.in, STDIN_FILENO, child.in_));
  MEROVANE_TRY(plan_stdio(stdio[1], spec.out, STDOUT_FILENO, child.out_));
  MEROVANE_TRY(plan_stdio(stdio[2], spec.err, STDERR_FILENO, child.err_));
  std::array<int, 2> report_fds{};
  if (::pipe2(report_fds.data(), O_CLOEXEC) != 0) return errno_error(errno);
  UniqueFd report_read(report_fds[0]);
  UniqueFd report_write(report_fds[1]);

  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv = c_strings(args);
  std::vector<std::string> env_items;
  char** envp = environ;
  std::vector<char*> env_ptrs;
  if (!spec.env.empty()) {
    env_items = child_environment(spec);
    env_ptrs = c_strings(env_items);
    envp = env_ptrs.data();
  }

  // No signal handler of ours may run in the child before exec.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(stdio, report_write.get(), parent, program->c_str(), argv.data(), envp);
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return errno_error(fork_err);
  child.pid_ = pid;
  report_write.reset();
  for (auto& plan : stdio) plan.child_end.reset();

  // The report pipe closes at exec; before that the child writes its errno.
  int exec_err = 0;
  ssize_t n = 0;
  do {
    n = ::read(report_read.get(), &exec_err, sizeof exec_err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_err)) {
    (void)child.wait();
    return errno_error(exec_err);
  }
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    finish();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Child::~Child() { finish(); }

void Child::finish() {
  in_.reset();
  out_.reset();
  err_.reset();
  if (running()) {
    ::kill(pid_, SIGKILL);
    (void)reap(true);
  }
  pid_ = -1;
}

Result<void> Child::kill(int sig) {
  if (!running()) return errno_error(ESRCH);
  if (::kill(pid_, sig) != 0) return errno_error(errno);
  return {};
}

Result<std::optional<ExitStatus>> Child::reap(bool block) {
  if (!running()) return errno_error(ECHILD);
  int raw = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    if (r == pid_) break;
    if (r == 0) return std::optional<ExitStatus>{};
    if (errno == EINTR) continue;
    const int err = errno;
    // ECHILD: someone else reaped it; there is nothing left to wait for.
    if (err == ECHILD) reaped_ = true;
    return errno_error(err);
  }
  reaped_ = true;
  return std::optional<ExitStatus>(decode_status(raw));
}

Result<ExitStatus> Child::wait() {
  MEROVANE_ASSIGN_OR_RETURN(auto r, reap(true));
  return *r;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = mono_now() + timeout;
  auto r = reap(false);
  if (!r.ok() || r->has_value() || mono_now() >= deadline) return r;
  // A tool often closes its output a moment before it ends; sleeping a fixed
  // step to catch that moment made short runs pay the whole step. The pidfd
  // wakes us the moment the child ends.
  UniqueFd pidfd = open_pidfd(pid_);
  for (;;) {
    if (pidfd.valid()) {
      pollfd p{pidfd.get(), POLLIN, 0};
      if (::poll(&p, 1, poll_ms_until(deadline)) < 0 && errno != EINTR) pidfd.reset();
    } else {
      wait_naps.fetch_add(1, std::memory_order_relaxed);
      sleep_for(std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(1),
                                                   deadline - mono_now()));
    }
    r = reap(false);
    if (!r.ok() || r->has_value() || mono_now() >= deadline) return r;
  }
}

std::uint64_t child_wait_naps() { return wait_naps.load(std::memory_order_relaxed); }

Result<ProcessOutput> run_process(const ProcessSpec& spec) {
  MEROVANE_ASSIGN_OR_RETURN(auto started, spawn_process(spec));
  Child& child = started;
  child.stdin_pipe().reset();
  const auto deadline = spec.timeout ? std::optional(mono_now() + *spec.timeout) : std::nullopt;
  // Milliseconds left for poll: -1 without a deadline, 0 once it passed.
  auto left_ms = [&]() -> int { return deadline ? poll_ms_until(*deadline) : -1; };

  ProcessOutput result;
  std::array<UniqueFd*, 2> fds{&child.stdout_pipe(), &child.stderr_pipe()};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  std::array<char, 4096> buf{};
  while (fds[0]->valid() || fds[1]->valid()) {
    std::array<pollfd, 2> polls{};
    for (std::size_t i = 0; i < 2; ++i) polls[i] = pollfd{fds[i]->get(), POLLIN, 0};
    const int wait_ms = left_ms();
    const int ready = ::poll(polls.data(), polls.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (!fds[i]->valid() || polls[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i]->get(), buf.data(), buf.size());
      if (n > 0) {
        sinks[i]->append(buf.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i]->reset();
      }
    }
    if (wait_ms == 0) break;  // the deadline passed
  }
  if (deadline) {
    MEROVANE_ASSIGN_OR_RETURN(auto ended, child.wait_for(std::chrono::milliseconds(left_ms())));
    if (ended.has_value()) {
      result.status = *ended;
      return result;
    }
    // Past the deadline: the child goes, and whatever it holds with it.
    (void)child.kill(SIGKILL);
    auto killed = child.wait();
    if (killed.ok()) result.status = *killed;
    result.timed_out = true;
    return result;
  }
  MEROVANE_ASSIGN_OR_RETURN(auto status, child.wait());
  result.status = status;
  return result;
}

}  // namespace merovane
