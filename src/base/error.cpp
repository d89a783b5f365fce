#include "base/error.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace merovane {

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

ErrorCode errno_code(int err) {
  switch (err) {
    case ENOENT:
    case ESRCH: return ErrorCode::NotFound;
    case EEXIST: return ErrorCode::AlreadyExists;
    case EACCES:
    case EPERM: return ErrorCode::PermissionDenied;
    case EINVAL: return ErrorCode::InvalidArgument;
    case ETIMEDOUT:
    case EAGAIN: return ErrorCode::TimedOut;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case EPIPE: return ErrorCode::Unavailable;
    case ENOSPC:
    case EMFILE:
    case ENFILE:
    case ENOMEM: return ErrorCode::ResourceExhausted;
    default: return ErrorCode::Unknown;
  }
}

Error errno_error(int err) {
  Error out(errno_code(err), errno_text(err));
  out.os_error_ = err;
  return out;
}

void result_misuse(const char* what) {
  const std::string line = std::string("merovane: internal error: ") + what + "\n";
  log_flush_at_exit(line);
  std::abort();
}

}  // namespace merovane
