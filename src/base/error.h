#pragma once

#include <memory>
#include <string>
#include <utility>

namespace merovane {

// An error value: the outermost text is what is shown, logged or returned;
// the optional cause keeps the underlying failure for debugging only.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // The outermost text only; never includes the cause.
  const std::string& message() const { return message_; }
  // The underlying failure, or null.
  const Error* cause() const { return cause_.get(); }
  // Wraps this error under a new outer text.
  Error context(std::string outer) const& { return Error(std::move(outer), *this); }

  // The whole chain "outer: cause: ..." for debug logs.
  std::string chain() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// The text of errno value `err` as the system describes it.
std::string errno_text(int err);
// An error carrying the system's text for `err`.
Error errno_error(int err);

}  // namespace merovane
