#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace merovane {

// The conditions a caller may branch on; the text stays what is shown.
// Unknown is every failure no caller tells apart.
enum class ErrorCode : std::uint8_t {
  Unknown,
  NotFound,           // ENOENT, ESRCH: a file, program or process that is not there
  AlreadyExists,      // EEXIST
  PermissionDenied,   // EACCES, EPERM
  InvalidArgument,    // input refused: EINVAL, an empty text, nothing to send
  TimedOut,           // a deadline passed: ETIMEDOUT, EAGAIN on a timed wait, a child killed at its deadline
  Unavailable,        // the other end is not there: not connected, ECONNREFUSED, ECONNRESET, EPIPE
  ResourceExhausted,  // ENOSPC, EMFILE, ENFILE, ENOMEM
};

// An error value: the outermost text is what is shown or returned; the
// optional cause keeps the underlying failure, which logs show (chain()).
// The code is the outermost one given, else the cause's.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorCode code, std::string message) : message_(std::move(message)), code_(code) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), code_(cause.code_), os_error_(cause.os_error_),
        cause_(std::make_shared<Error>(std::move(cause))) {}

  // The outermost text only; never includes the cause.
  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  bool is(ErrorCode code) const { return code_ == code; }
  // The errno value behind the error, or 0.
  int os_error() const { return os_error_; }
  // The underlying failure, or null.
  const Error* cause() const { return cause_.get(); }
  // Wraps this error under a new outer text.
  Error context(std::string outer) const& { return Error(std::move(outer), *this); }

  // The whole chain "outer: cause: ..." for logs.
  std::string chain() const;

 private:
  friend Error errno_error(int err);

  std::string message_;
  ErrorCode code_ = ErrorCode::Unknown;
  int os_error_ = 0;
  std::shared_ptr<const Error> cause_;
};

// The text of errno value `err` as the system describes it.
std::string errno_text(int err);
// The condition errno value `err` names (Unknown for the rest).
ErrorCode errno_code(int err);
// An error carrying the system's text for `err`, its code and the value.
Error errno_error(int err);

// Ends the process with `what` on standard error: a Result asked for what
// it does not hold is a fault of the caller, never a state to run on in.
[[noreturn]] void result_misuse(const char* what);

}  // namespace merovane
