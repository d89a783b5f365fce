/*
 * Opens the listening TCP socket, falling back to other ports when the wanted one cannot be had.
 * Since the port may differ from the one asked for, local_port reads it back from the socket.
 */
#include "server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace merovane {

namespace {

Result<UniqueFd> bind_once(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno_error(errno);
  // Lets the port be bound again while old connections on it linger in TIME_WAIT.
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return errno_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return errno_error(errno);
  }
  if (::listen(fd.get(), 128) != 0) return errno_error(errno);
  return fd;
}

}  // namespace

Result<UniqueFd> bind_listener(std::uint16_t port) {
  // Port 0 lets the kernel choose. The casts wrap, so 65534 gives 65534, 65535, 0, 1, 0.
  const std::uint16_t attempts[] = {
      port, static_cast<std::uint16_t>(port + 1), static_cast<std::uint16_t>(port + 2),
      static_cast<std::uint16_t>(port + 3), 0};
  std::optional<Error> last;
  for (const std::uint16_t p : attempts) {
    auto r = bind_once(p);
    if (r.ok()) return r;
    last = std::move(r).take_error();
  }
  // Set by now, since an attempt either returns or stores its error.
  return *last;
}

Result<std::uint16_t> local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return errno_error(errno);
  return ntohs(addr.sin_port);
}

}  // namespace merovane
