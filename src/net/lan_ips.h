#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace merovane {

// One interface address as the system lists it.
struct InterfaceAddress {
  std::string interface_name;
  bool ipv4 = true;
  std::uint32_t address = 0;  // IPv4, host byte order
  bool ipv6_loopback = false; // IPv6 ::1
};

// The PC's LAN addresses that phones may reach, best first: private ranges
// 192.168/16, 10/8, 172.16/12, then the rest, each by address; loopback,
// link-local and virtual-network interfaces (docker, veth, br-, virbr, vmware,
// virtualbox, wsl, hyper-v) left out, each address once.
std::vector<std::uint32_t> list_lan_ips();

// The same rules applied to a given list; list_lan_ips uses getifaddrs.
std::vector<std::uint32_t> select_lan_ips(const std::vector<InterfaceAddress>& entries);

// Dotted-decimal text of a host-order IPv4 address.
std::string ipv4_text(std::uint32_t address);

}  // namespace merovane
