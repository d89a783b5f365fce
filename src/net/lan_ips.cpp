/*
 * Chooses which of the machine's IPv4 addresses to offer to phones. list_lan_ips turns the
 * system's interface list into plain entries, and select_lan_ips filters, ranks and deduplicates
 * them without touching the system. An empty result means that no address qualified or that the
 * system's list could not be read.
 */
#include "net/lan_ips.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace merovane {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool virtual_interface(const std::string& name) {
  const std::string n = lower(name);
  // These match only at the start of the name: "br-1a2b" is left out, but a bridge named "br0"
  // stays.
  for (const char* prefix : {"docker", "veth", "br-", "virbr"}) {
    if (n.starts_with(prefix)) return true;
  }
  for (const char* part : {"vmware", "virtualbox", "wsl", "hyper-v"}) {
    if (n.find(part) != std::string::npos) return true;
  }
  return false;
}

int rank(std::uint32_t a) {
  if ((a >> 16) == 0xC0A8) return 0;        // 192.168.0.0/16
  if ((a >> 24) == 10) return 1;            // 10.0.0.0/8
  if ((a >> 20) == 0xAC1) return 2;         // 172.16.0.0/12
  return 3;
}

}  // namespace

std::vector<std::uint32_t> select_lan_ips(const std::vector<InterfaceAddress>& entries) {
  std::vector<std::pair<int, std::uint32_t>> ranked;
  for (const auto& e : entries) {
    if (!e.ipv4) continue;  // IPv6 (loopback included) is never offered
    if ((e.address >> 24) == 127) continue;
    if (virtual_interface(e.interface_name)) continue;
    if (e.address == 0 || (e.address >> 16) == 0xA9FE) continue;  // 0.0.0.0, 169.254/16
    ranked.emplace_back(rank(e.address), e.address);
  }
  // Pairs compare by rank, then by address. Equal addresses have equal ranks, so duplicates end up
  // adjacent, as std::unique requires.
  std::stable_sort(ranked.begin(), ranked.end());
  ranked.erase(std::unique(ranked.begin(), ranked.end()), ranked.end());
  std::vector<std::uint32_t> out;
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.push_back(r.second);
  return out;
}

std::vector<std::uint32_t> list_lan_ips() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddress> entries;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs can list an interface that has no address.
    if (it->ifa_addr == nullptr) continue;
    InterfaceAddress e;
    e.interface_name = it->ifa_name != nullptr ? it->ifa_name : "";
    if (it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin{};
      std::memcpy(&sin, it->ifa_addr, sizeof sin);
      // The shifts in rank and select_lan_ips rely on host byte order.
      e.address = ntohl(sin.sin_addr.s_addr);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
      e.ipv4 = false;
      e.ipv6_loopback = IN6_IS_ADDR_LOOPBACK(&sin6.sin6_addr);
    } else {
      continue;
    }
    entries.push_back(std::move(e));
  }
  // The names were copied into std::string above, so no entry still points into the list.
  freeifaddrs(list);
  return select_lan_ips(entries);
}

std::string ipv4_text(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

}  // namespace merovane
