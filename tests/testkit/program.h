#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace merovane::testkit {

// A D-Bus address where no bus listens, so that no mDNS responder is reached.
inline constexpr const char* kNoSystemBus = "unix:path=/nonexistent/merovane-test-system-bus";

// The real program started as a child with pipes on its standard streams.
// Lines are read with deadlines; the child is killed and reaped when dropped.
class Program {
 public:
  Program(const std::string& path, std::vector<std::string> args, std::vector<std::string> env_overrides) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // The program must never announce itself on the machine's real
      // network from a test: point it at a system bus that does not exist.
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", kNoSystemBus, 1);
      for (const auto& kv : env_overrides) {
        const auto eq = kv.find('=');
        if (eq == std::string::npos) {
          ::unsetenv(kv.c_str());
        } else {
          ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
        }
      }
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~Program() {
    close_stdin();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
    if (stderr_ >= 0) ::close(stderr_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

  void write_stdin(const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(stdin_, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void close_stdout() {
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }

  // The next whole line of standard output (without its line feed), or
  // nullopt at the deadline or the end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    return read_line_from(stdout_, out_buf_, timeout);
  }
  std::optional<std::string> read_stderr_line(std::chrono::milliseconds timeout) {
    return read_line_from(stderr_, err_buf_, timeout);
  }
  // Reads lines until one starts with `prefix`.
  std::optional<std::string> wait_for_line(std::string_view prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = read_line(left);
      if (!line) return std::nullopt;
      if (line->starts_with(prefix)) return line;
    }
  }

  // Waits for the child to end; its wait status, or nullopt at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      ::usleep(10000);
    }
    return status_;
  }

  // Everything the child wrote to standard error until it closed it.
  std::string drain_stderr(std::chrono::milliseconds timeout) {
    std::string all;
    while (auto line = read_stderr_line(timeout)) all += *line + "\n";
    return all + err_buf_;
  }

 private:
  static std::optional<std::string> read_line_from(int fd, std::string& buf, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd < 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char tmp[4096];
      const ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string out_buf_, err_buf_;
  std::optional<int> status_;
};

}  // namespace merovane::testkit
