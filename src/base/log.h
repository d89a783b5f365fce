#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace merovane {

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4 };

// The log targets of the program's modules.
namespace log_target {
inline constexpr std::string_view lib = "merovane_lib";
inline constexpr std::string_view config = "merovane_lib::config";
inline constexpr std::string_view server = "merovane_lib::server";
inline constexpr std::string_view net = "merovane_lib::net";
inline constexpr std::string_view video = "merovane_lib::video";
inline constexpr std::string_view vcam = "merovane_lib::vcam::linux";
inline constexpr std::string_view audio = "merovane_lib::audio::linux";
}  // namespace log_target

// Environment variables read by log_init_from_env.
inline constexpr const char* kLogFilterEnv = "MEROVANE_LOG";
inline constexpr const char* kLogStyleEnv = "MEROVANE_LOG_STYLE";

// Installs the process logger from the environment: MEROVANE_LOG is a filter
// such as "info" or "warn,merovane_lib::server=debug" (default "info");
// MEROVANE_LOG_STYLE is "auto" (colour when standard error is a terminal),
// "always" or "never". Records go to standard error, one whole line each,
// through a queue of their own and one "stderr-writer" thread: no thread
// that logs ever waits on standard error. While it stays full the queue
// keeps at most 1 MiB; what does not fit is dropped, and once the writer
// has caught up one record says how many.
void log_init_from_env();

// Replaces the filter; used by log_init_from_env and by tests.
void log_set_filter(std::string_view spec);

bool log_enabled(LogLevel level, std::string_view target);
void log_write(LogLevel level, std::string_view target, std::string_view message);

// For the last words of a process that is about to end: waits a bounded
// time (2 s) for the records queued so far to reach standard error, then
// writes `last_line` (a whole line, its line feed included) after them, so
// that a reader that stopped cannot hold the exit up either.
void log_flush_at_exit(std::string_view last_line = {});

// Tests capture records here instead of standard error; an empty function
// restores the normal output. The filter still applies.
using LogCapture = std::function<void(LogLevel, std::string_view target, std::string_view message)>;
void log_set_capture(LogCapture capture);

template <typename... Args>
void log_at(LogLevel level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!log_enabled(level, target)) return;
  log_write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void log_error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_at(LogLevel::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_at(LogLevel::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void log_info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_at(LogLevel::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_at(LogLevel::Debug, target, f, std::forward<Args>(args)...);
}

}  // namespace merovane
