/*
 * Checks how failures are carried and reported: errors that wrap a cause in outer text, results
 * that hold a value or an error, and the log's filter and output. An errno value becomes a
 * condition code, context adds text around it, and the macros hand the first error up to the
 * caller. The log tests alter process-wide state (the capture hook, the filter, standard error)
 * and put it back, since later tests in the same process share it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/result.h"

namespace merovane {
namespace {

TEST(Error, OnlyTheOutermostTextIsTheMessage) {
  Error inner = errno_error(ENOENT);
  Error outer = inner.context("opening /tmp/x");
  EXPECT_EQ(outer.message(), "opening /tmp/x");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_NE(outer.cause()->message().find("No such file"), std::string::npos);
  EXPECT_NE(outer.chain().find("opening /tmp/x: No such file"), std::string::npos);
}

Result<int> half(int v) {
  if (v % 2 != 0) return Error("odd");
  return v / 2;
}

// Has two places to fail: 6 halves to 3 and fails in the direct return, while 3 fails at once and
// leaves through the macro. 8 passes both and gives 2.
Result<int> quarter(int v) {
  auto h = half(v);
  MEROVANE_TRY(h);
  return half(*h);
}

TEST(Result, TryPassesTheFirstErrorOn) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().message(), "odd");
  EXPECT_EQ(quarter(3).error().message(), "odd");
}

TEST(Error, SystemErrorsCarryTheirConditionThroughEveryContext) {
  struct Case {
    int err;
    ErrorCode code;
  };
  // Several errno values share one code, and those without a condition of their own, such as EIO,
  // read as Unknown. The original number stays available through os_error either way.
  const Case cases[] = {
      {ENOENT, ErrorCode::NotFound},          {ESRCH, ErrorCode::NotFound},
      {EEXIST, ErrorCode::AlreadyExists},     {EACCES, ErrorCode::PermissionDenied},
      {EPERM, ErrorCode::PermissionDenied},   {EINVAL, ErrorCode::InvalidArgument},
      {ETIMEDOUT, ErrorCode::TimedOut},       {EAGAIN, ErrorCode::TimedOut},
      {EPIPE, ErrorCode::Unavailable},        {ECONNRESET, ErrorCode::Unavailable},
      {ENOSPC, ErrorCode::ResourceExhausted}, {EMFILE, ErrorCode::ResourceExhausted},
      {EIO, ErrorCode::Unknown},              {ENAMETOOLONG, ErrorCode::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const Error e = errno_error(c.err);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.os_error(), c.err);
    // The outer text is what the user sees; the condition stays the cause's.
    const Error outer = e.context("saving settings").context("pairing");
    EXPECT_EQ(outer.message(), "pairing");
    EXPECT_TRUE(outer.is(c.code));
    EXPECT_EQ(outer.os_error(), c.err);
  }
  // An error made from text alone has no system error behind it, which os_error shows as 0.
  EXPECT_EQ(Error("plain").code(), ErrorCode::Unknown);
  EXPECT_EQ(Error("plain").os_error(), 0);
  EXPECT_EQ(Error(ErrorCode::TimedOut, "late").message(), "late");
}

// With 8, h is 4 and out is 2, so the sum is 6. With 6, h is 3 and halving it fails before out is
// assigned, so the caller's value survives.
Result<int> halves(int v, int& out) {
  MEROVANE_ASSIGN_OR_RETURN(const int h, half(v));
  MEROVANE_ASSIGN_OR_RETURN(out, half(h));  // an existing variable takes it too
  return h + out;
}

TEST(Result, AssignOrReturnTakesTheValueOrPassesTheErrorOn) {
  int out = -1;
  EXPECT_EQ(halves(8, out).value(), 6);
  EXPECT_EQ(out, 2);
  out = -1;
  EXPECT_EQ(halves(6, out).error().message(), "odd");
  EXPECT_EQ(out, -1);  // the second step never ran
  EXPECT_EQ(halves(3, out).error().message(), "odd");
}

TEST(ResultDeathTest, AskingASuccessForItsErrorEndsTheProcess) {
  // The threadsafe style runs the test binary afresh for the child process, so the child does not
  // depend on the state of threads at a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH((void)Result<void>().error(), "error\\(\\) of a successful Result<void>");
  EXPECT_DEATH((void)Result<int>(1).error(), "error\\(\\) of a Result that holds a value");
  EXPECT_DEATH((void)std::move(Result<void>()).take_error(), "take_error");
}

// Owns its strings, because the capture hook receives views that need not outlive the call.
struct Captured {
  LogLevel level;
  std::string target, message;
};

class LogFilter : public testing::Test {
 protected:
  void SetUp() override {
    // The hook holds this, so TearDown has to remove it before the fixture is destroyed.
    log_set_capture([this](LogLevel l, std::string_view t, std::string_view m) {
      records.push_back({l, std::string(t), std::string(m)});
    });
  }
  void TearDown() override {
    log_set_capture({});
    log_set_filter("info");
  }
  std::vector<Captured> records;
};

TEST_F(LogFilter, DirectivesSelectLevelsPerTarget) {
  struct Case {
    const char* filter;
    LogLevel level;
    std::string_view target;
    bool shown;
  };
  // A directive for a target overrides the general level, and it covers the targets below it:
  // merovane_lib=info lets audio through despite error. Names match by whole path parts, so
  // serverx says nothing about server. An empty filter lets Info through.
  const Case cases[] = {
      {"info", LogLevel::Info, log_target::server, true},
      {"info", LogLevel::Debug, log_target::server, false},
      {"", LogLevel::Info, log_target::lib, true},
      {"warn", LogLevel::Info, log_target::config, false},
      {"warn", LogLevel::Warn, log_target::config, true},
      {"warn,merovane_lib::server=debug", LogLevel::Debug, log_target::server, true},
      {"warn,merovane_lib::server=debug", LogLevel::Info, log_target::net, false},
      {"error,merovane_lib=info", LogLevel::Info, log_target::audio, true},
      {"debug,merovane_lib::vcam=off", LogLevel::Error, log_target::vcam, false},
      {"debug,merovane_lib::vcam=off", LogLevel::Debug, log_target::video, true},
      {"merovane_lib::serverx=debug", LogLevel::Debug, log_target::server, false},
      {"off", LogLevel::Error, log_target::lib, false},
  };
  for (const auto& c : cases) {
    log_set_filter(c.filter);
    EXPECT_EQ(log_enabled(c.level, c.target), c.shown) << c.filter << " " << c.target;
  }
}

TEST_F(LogFilter, RecordsCarryLevelTargetAndFormattedText) {
  log_set_filter("info");
  log_info(log_target::server, "connection {} ended: {}", "10.0.0.2:5000", "expected HELLO");
  // Below the filter's level, so it must not reach the hook; the count of one below depends on
  // that.
  log_debug(log_target::server, "hidden {}", 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Info);
  EXPECT_EQ(records[0].target, "merovane_lib::server");
  EXPECT_EQ(records[0].message, "connection 10.0.0.2:5000 ended: expected HELLO");
}

// Records from several threads at once reach standard error through the
// writer thread: each a whole line, each thread's in the order it wrote
// them, a message's controls escaped so that it stays one line.
TEST(LogOutput, RecordsFromManyThreadsComeOutWholeAndInOrder) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  // Once the original descriptor is closed below, standard error is the pipe's only writing end.
  // Replacing it later is what gives the reader its end of file.
  ASSERT_EQ(::dup2(pipe_fds[1], STDERR_FILENO), STDERR_FILENO);
  ::close(pipe_fds[1]);
  std::string out;
  // Reads while the loggers run, because a pipe holds a limited amount and a full one would block
  // whoever writes the records.
  std::thread reader([&out, fd = pipe_fds[0]] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  });
  constexpr int kThreads = 4;
  constexpr int kRecords = 500;  // within the queue's bound: none may be dropped
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) {
        // If the line feed went out raw, the rest would form a line of its own and fail the
        // pattern.
        log_write(LogLevel::Info, log_target::lib, fmt::format("t{} n{}\nforged", t, i));
      }
    });
  }
  for (auto& l : loggers) l.join();
  // Must come before standard error is restored, or records still queued would miss the pipe.
  log_flush_at_exit();
  ASSERT_EQ(::dup2(saved, STDERR_FILENO), STDERR_FILENO);  // closes the pipe's last writing end
  ::close(saved);
  reader.join();
  ::close(pipe_fds[0]);

  // In this raw string the doubled backslash matches one literal backslash, so the pattern wants
  // the escaped form of the line feed.
  const std::regex record(R"(\[\d{4}-\d\d-\d\dT[\d:.]+Z INFO  merovane_lib\] t(\d) n(\d+)\\nforged)");
  std::map<int, int> next;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t lf = out.find('\n', at);
    ASSERT_NE(lf, std::string::npos) << "a record without its line feed";
    const std::string line = out.substr(at, lf - at);
    at = lf + 1;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, record)) << line;
    const int t = std::stoi(m[1]);
    // Each thread's count starts at 0 in the map, so a gap, a repeat or a swap shows up here.
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << line;
    ++lines;
  }
  // The order check cannot notice records lost from a thread's end; the total of 4 * 500 = 2000
  // does.
  EXPECT_EQ(lines, std::size_t{kThreads} * kRecords);
}

}  // namespace
}  // namespace merovane
