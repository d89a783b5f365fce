/*
 * Turns the raw socket address of a peer into text and into a loopback test. The family is chosen
 * through v4() and v6(), which return null unless ss_family matches, so an unset or other family
 * ends as an empty string or false. text() builds on ip() and adds the port.
 */
#include "server/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace merovane {

namespace {

const sockaddr_in* v4(const sockaddr_storage& s) {
  return s.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&s) : nullptr;
}

const sockaddr_in6* v6(const sockaddr_storage& s) {
  return s.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&s) : nullptr;
}

}  // namespace

std::string PeerAddress::ip() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (const auto* a = v4(storage)) {
    if (::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf) == nullptr) return {};
    return buf;
  }
  if (const auto* a = v6(storage)) {
    if (::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf) == nullptr) return {};
    return buf;
  }
  return {};
}

std::string PeerAddress::text() const {
  const std::string addr = ip();
  if (addr.empty()) return {};
  if (const auto* a = v4(storage)) return addr + ":" + std::to_string(ntohs(a->sin_port));
  // v6() cannot be null here: ip() gave text, so the family is one of the two, and IPv4 has
  // already returned.
  return "[" + addr + "]:" + std::to_string(ntohs(v6(storage)->sin6_port));
}

bool PeerAddress::is_loopback() const {
  if (const auto* a = v4(storage)) return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  if (const auto* a = v6(storage)) return std::memcmp(&a->sin6_addr, &in6addr_loopback, sizeof in6addr_loopback) == 0;
  return false;
}

Result<PeerAddress> peer_address(int fd) {
  PeerAddress out;
  socklen_t len = sizeof out.storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&out.storage), &len) != 0) return errno_error(errno);
  return out;
}

}  // namespace merovane
