#include "lib/stdout_lines.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/thread.h"

namespace merovane {

void print_line(std::string_view line) {
  static Mutex stdout_mutex;
  // Device, file and batch names, texts and error texts come from outside:
  // with their controls escaped no such text can start a line of its own or
  // put a carriage return on the output.
  std::string buf = escape_controls(line);
  buf.push_back('\n');
  MutexLock lock(stdout_mutex);
  std::string_view rest = buf;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fatal("standard output failed: " + errno_text(n < 0 ? errno : EIO));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace merovane
