#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/clock.h"

extern char** environ;

namespace merovane {

namespace {

// posix_spawn's C interfaces, released on every path.
struct SpawnActions {
  posix_spawn_file_actions_t actions{};
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t attr{};
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Connects child stream `target` as asked; for a pipe, `ours` receives this
// process's end. Both ends are close-on-exec here; the child's dup2 copy is not.
Result<void> plan_stdio(SpawnActions& sa, ChildStdio how, int target, UniqueFd& ours,
                        UniqueFd& child_end) {
  switch (how) {
    case ChildStdio::Inherit:
      return {};
    case ChildStdio::Null: {
      const int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      const int rc = posix_spawn_file_actions_addopen(&sa.actions, target, "/dev/null", flags, 0);
      if (rc != 0) return errno_error(rc);
      return {};
    }
    case ChildStdio::Pipe: {
      std::array<int, 2> fds{};
      if (::pipe2(fds.data(), O_CLOEXEC) != 0) return errno_error(errno);
      UniqueFd read_end(fds[0]);
      UniqueFd write_end(fds[1]);
      const bool child_reads = target == STDIN_FILENO;
      child_end = std::move(child_reads ? read_end : write_end);
      ours = std::move(child_reads ? write_end : read_end);
      const int rc = posix_spawn_file_actions_adddup2(&sa.actions, child_end.get(), target);
      if (rc != 0) return errno_error(rc);
      return {};
    }
  }
  return {};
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

  SpawnActions sa;
  Child child;
  std::array<UniqueFd, 3> child_ends;
  MEROVANE_TRY(plan_stdio(sa, spec.in, STDIN_FILENO, child.in_, child_ends[0]));
  MEROVANE_TRY(plan_stdio(sa, spec.out, STDOUT_FILENO, child.out_, child_ends[1]));
  MEROVANE_TRY(plan_stdio(sa, spec.err, STDERR_FILENO, child.err_, child_ends[2]));
  // Descriptors opened elsewhere without close-on-exec must not leak either.
  if (const int rc = posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3); rc != 0) {
    return errno_error(rc);
  }

  SpawnAttr attr;
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored SIGPIPE survives exec; tools expect the default.
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  posix_spawnattr_setsigmask(&attr.attr, &empty_mask);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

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

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program->c_str(), &sa.actions, &attr.attr, argv.data(), envp);
  if (rc != 0) return errno_error(rc);
  child.pid_ = pid;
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
  auto r = reap(true);
  if (!r.ok()) return std::move(r).take_error();
  return **r;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = mono_now() + timeout;
  for (;;) {
    auto r = reap(false);
    if (!r.ok() || r->has_value() || mono_now() >= deadline) return r;
    sleep_for(std::chrono::milliseconds(5));
  }
}

Result<ProcessOutput> run_process(const ProcessSpec& spec) {
  auto started = spawn_process(spec);
  if (!started.ok()) return std::move(started).take_error();
  Child& child = *started;
  child.stdin_pipe().reset();

  ProcessOutput result;
  std::array<UniqueFd*, 2> fds{&child.stdout_pipe(), &child.stderr_pipe()};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  std::array<char, 4096> buf{};
  while (fds[0]->valid() || fds[1]->valid()) {
    std::array<pollfd, 2> polls{};
    for (std::size_t i = 0; i < 2; ++i) polls[i] = pollfd{fds[i]->get(), POLLIN, 0};
    if (::poll(polls.data(), polls.size(), -1) < 0) {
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
  }
  auto status = child.wait();
  if (!status.ok()) return std::move(status).take_error();
  result.status = *status;
  return result;
}

}  // namespace merovane
