#pragma once

#include <sys/socket.h>

#include <string>

#include "base/result.h"

namespace merovane {

// The address of a connection's peer as accept or getpeername gave it.
struct PeerAddress {
  sockaddr_storage storage{};

  // "a.b.c.d:port" for IPv4, "[addr]:port" for IPv6, "" for anything else.
  std::string text() const;
  // The IP address alone in its standard text form, "" when there is none.
  std::string ip() const;
  // 127.0.0.0/8 or ::1: a phone reached through port forwarding over USB.
  bool is_loopback() const;
};

// The peer of a connected socket; fails with the system's error.
Result<PeerAddress> peer_address(int fd);

}  // namespace merovane
