/*
 * Filters log records by level and target and writes them as timestamped lines to standard error,
 * or hands them to a capture function. One process-wide state, guarded by a reader-writer lock,
 * holds the filter, the colour choice and the capture. log_enabled consults the filter, while
 * log_write does not, so callers ask first, as log_at does. Before any setup the filter is info,
 * without colour.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "base/mutex.h"

namespace merovane {

namespace {

struct Directive {
  std::string target;  // empty: the default level
  int level;
};

// The first directive is the default level and must always exist, since log_enabled reads it
// without checking; log_set_filter keeps it in place.
struct LoggerState {
  SharedMutex mutex;
  std::vector<Directive> directives GUARDED_BY(mutex){{"", static_cast<int>(LogLevel::Info)}};
  bool colour GUARDED_BY(mutex) = false;
  LogCapture capture GUARDED_BY(mutex);
};

// Never destroyed: detached threads may still log while the process exits.
LoggerState& state() {
  static LoggerState* s = new LoggerState;
  return *s;
}

// The results match the LogLevel values, with 0 below them all so that "off" lets nothing through.
// -1 means the word is no level, which log_set_filter uses to tell a bare target from a level.
int parse_level(std::string_view word) {
  if (word == "off") return 0;
  if (word == "error") return 1;
  if (word == "warn") return 2;
  if (word == "info") return 3;
  if (word == "debug" || word == "trace") return 4;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when `target` is `prefix` or a module below it ("a::b" under "a").
bool target_matches(std::string_view target, std::string_view prefix) {
  if (target.substr(0, prefix.size()) != prefix) return false;
  // The "::" check stops "merovane_lib" from matching a target such as "merovane_library".
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// Names are padded to five characters so that targets line up.
const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN ";
    case LogLevel::Info: return "INFO ";
    case LogLevel::Debug: return "DEBUG";
  }
  return "?";
}

const char* level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "\x1b[31m";
    case LogLevel::Warn: return "\x1b[33m";
    case LogLevel::Info: return "\x1b[32m";
    case LogLevel::Debug: return "\x1b[34m";
  }
  return "";
}

}  // namespace

void log_set_filter(std::string_view spec) {
  // Starts from info, so a spec that names only targets leaves the others at info.
  std::vector<Directive> out{{"", static_cast<int>(LogLevel::Info)}};
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const auto item = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      const int level = parse_level(item);
      if (level >= 0) {
        // A bare level replaces the default, so in "warn,debug" the last one wins.
        out[0].level = level;
      } else {
        // A bare word that is no level is a target, enabled down to debug.
        out.push_back({std::string(item), static_cast<int>(LogLevel::Debug)});
      }
    } else {
      const int level = parse_level(trim(item.substr(eq + 1)));
      // An item with an unknown level after '=' is dropped without an error.
      if (level >= 0) out.push_back({std::string(trim(item.substr(0, eq))), level});
    }
  }
  // The list is built before locking and moved in whole, so readers see either the old filter or
  // the new one.
  auto& s = state();
  WriterLock lock(s.mutex);
  s.directives = std::move(out);
}

void log_init_from_env() {
  const char* filter = std::getenv(kLogFilterEnv);
  log_set_filter(filter != nullptr ? filter : "info");
  const char* style = std::getenv(kLogStyleEnv);
  const std::string_view st = style != nullptr ? style : "auto";
  bool colour = false;
  if (st == "always") {
    colour = true;
  } else if (st != "never") {
    // Any style other than "always" and "never" behaves like "auto".
    colour = isatty(STDERR_FILENO) == 1;
  }
  auto& s = state();
  WriterLock lock(s.mutex);
  s.colour = colour;
}

bool log_enabled(LogLevel level, std::string_view target) {
  auto& s = state();
  ReaderLock lock(s.mutex);
  int allowed = s.directives[0].level;
  std::size_t best = 0;
  for (std::size_t i = 1; i < s.directives.size(); ++i) {
    const auto& d = s.directives[i];
    // The longest matching target wins, and the later of two equal ones. With
    // "warn,merovane_lib=info,merovane_lib::server=debug", the server target gets debug,
    // merovane_lib::net gets info and unrelated targets get warn.
    if (d.target.size() >= best && target_matches(target, d.target)) {
      best = d.target.size();
      allowed = d.level;
    }
  }
  return static_cast<int>(level) <= allowed;
}

void log_set_capture(LogCapture capture) {
  auto& s = state();
  WriterLock lock(s.mutex);
  s.capture = std::move(capture);
}

void log_write(LogLevel level, std::string_view target, std::string_view message) {
  auto& s = state();
  LogCapture capture;
  bool colour = false;
  {
    ReaderLock lock(s.mutex);
    // Copied so that the capture runs with the lock released; it may then log or replace the
    // capture itself without deadlocking.
    capture = s.capture;
    colour = s.colour;
  }
  if (capture) {
    capture(level, target, message);
    return;
  }
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  gmtime_r(&ts.tv_sec, &tm);
  char stamp[96];
  // The time is UTC, with nanoseconds cut to milliseconds: 123456789 becomes .123.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
  std::string line = colour ? fmt::format("[{} {}{}\x1b[0m {}] {}\n", stamp, level_colour(level),
                                          level_name(level), target, message)
                            : fmt::format("[{} {} {}] {}\n", stamp, level_name(level), target, message);
  // One write per record so that lines from several threads never mix.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    // After a partial write, the loop goes on with the bytes still unsent.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace merovane
