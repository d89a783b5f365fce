/*
 * Checks how select_lan_ips filters and orders hand-made interface lists, and that list_lan_ips
 * reports no loopback address on the machine running the test. The helpers build addresses from
 * octets and turn results back into dotted text.
 */
#include "net/lan_ips.h"

#include <gtest/gtest.h>

namespace merovane {
namespace {

// The first octet lands in the top byte: ip(192, 168, 1, 20) is 0xC0A80114.
std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

InterfaceAddress v4(const char* name, std::uint32_t addr) { return {name, true, addr, false}; }

std::vector<std::string> texts(const std::vector<std::uint32_t>& v) {
  std::vector<std::string> out;
  for (auto a : v) out.push_back(ipv4_text(a));
  return out;
}

TEST(LanIps, PrivateRangesFirstThenByAddress) {
  const auto got = select_lan_ips({v4("eth0", ip(10, 0, 0, 5)), v4("wlan0", ip(192, 168, 1, 20)),
                                   v4("eth1", ip(172, 20, 0, 2)), v4("tun0", ip(100, 64, 1, 1)),
                                   v4("eth2", ip(172, 32, 0, 1)), v4("eth3", ip(10, 0, 0, 1))});
  EXPECT_EQ(texts(got), (std::vector<std::string>{"192.168.1.20", "10.0.0.1", "10.0.0.5", "172.20.0.2",
                                                  "100.64.1.1", "172.32.0.1"}));
}

TEST(LanIps, SkipsLoopbackLinkLocalVirtualAndDuplicates) {
  const auto got = select_lan_ips({
      v4("lo", ip(127, 0, 0, 1)), v4("eth0", ip(169, 254, 3, 4)), v4("eth0", ip(0, 0, 0, 0)),
      v4("docker0", ip(172, 17, 0, 1)), v4("veth12ab", ip(10, 1, 1, 1)), v4("br-3f2a", ip(10, 2, 2, 2)),
      v4("virbr0", ip(192, 168, 122, 1)), v4("vmware1", ip(192, 168, 5, 1)),
      v4("My-VirtualBox-Net", ip(192, 168, 56, 1)), v4("vEthernet (WSL)", ip(172, 28, 0, 1)),
      v4("Hyper-V Switch", ip(10, 9, 9, 9)), InterfaceAddress{"lo", false, 0, true},
      v4("eth0", ip(192, 168, 0, 7)), v4("wlan0", ip(192, 168, 0, 7)),
  });
  // Only the address held by both eth0 and wlan0 survives, and it is listed once.
  EXPECT_EQ(texts(got), (std::vector<std::string>{"192.168.0.7"}));
}

TEST(LanIps, SystemListNeverHoldsLoopback) {
  for (auto a : list_lan_ips()) EXPECT_NE(a >> 24, 127u);
}

}  // namespace
}  // namespace merovane
