/*
 * Joins a second network namespace to the current one by a veth pair, so that a test can talk to
 * this machine over a non-loopback address. PeerNamespace::create picks names and a free /30, then
 * runs a chain of ip commands through run_quietly, which reports success by exit status alone.
 * Ownership is recorded as soon as the namespace exists, so a failure later in the chain is undone
 * by the destructor when the half-built object is dropped.
 */
#include "testkit/net_namespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

extern char** environ;

namespace merovane::testkit {

namespace {

// Both values are in host byte order, so shifts and masks work on them directly. The address is
// the interface's own, host bits included; overlaps masks those off.
struct Net {
  std::uint32_t addr;
  std::uint32_t mask;
};

// Every IPv4 network of this namespace, to keep clear of subnets in use.
std::vector<Net> current_networks() {
  std::vector<Net> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Interfaces may be listed without an address or netmask, and those pointers must be tested
    // before sa_family is read.
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    out.push_back({ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr),
                   ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr)});
  }
  ::freeifaddrs(list);
  return out;
}

bool overlaps(const std::vector<Net>& nets, std::uint32_t addr, std::uint32_t mask) {
  for (const auto& n : nets) {
    const std::uint32_t m = n.mask & mask;  // the wider of the two
    if ((n.addr & m) == (addr & m)) return true;
  }
  return false;
}

std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

}  // namespace

bool run_quietly(const std::string& program, const std::vector<std::string>& args) {
  // The pointers refer into program and args, which outlive the spawn call; the list must end with
  // a null pointer.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  // A child killed by a signal counts as failure, just like a nonzero status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::unique_ptr<PeerNamespace> PeerNamespace::create(std::string& why) {
  if (::geteuid() != 0) {
    why = "needs root to make a network namespace";
    return nullptr;
  }
  static std::atomic<unsigned> counter{0};
  const unsigned pid = static_cast<unsigned>(::getpid());
  const unsigned n = counter.fetch_add(1);
  std::unique_ptr<PeerNamespace> owner(new PeerNamespace());
  PeerNamespace& ns = *owner;
  // At most eight characters, such as 99999x99, so the interface names stay at eleven, within
  // Linux's limit of 15.
  const std::string tag = std::to_string(pid % 100000) + "x" + std::to_string(n % 100);
  ns.name_ = "mvphone" + tag;
  ns.host_if_ = "mvh" + tag;
  const std::string peer_if = "mvp" + tag;

  // A /30 in 10.213.0.0/16 chosen by process id, skipping any in use.
  const auto nets = current_networks();
  unsigned block = (pid * 7u + n) % 16384u;
  bool found = false;
  for (int tries = 0; tries < 256 && !found; ++tries, block = (block + 1) % 16384u) {
    const std::uint32_t network = (10u << 24) | (213u << 16) | (block << 2);
    if (overlaps(nets, network, 0xFFFFFFFCu)) continue;
    // Offsets 0 and 3 of a /30 are its network and broadcast addresses, which leaves 1 and 2 for
    // the two ends.
    ns.host_ip_ = dotted(network + 1);
    ns.peer_ip_ = dotted(network + 2);
    found = true;
  }
  if (!found) {
    why = "no free /30 in 10.213.0.0/16";
    return nullptr;
  }

  if (!run_quietly("ip", {"netns", "add", ns.name_})) {
    why = "cannot make a network namespace (ip netns add failed)";
    return nullptr;
  }
  // Set after the add succeeds, so that a name clash never makes the destructor delete a namespace
  // this object did not create.
  ns.owned_ = true;
  // The chain stops at the first failure. The peer end is moved before it gets its address,
  // because an interface loses its addresses when it changes namespace.
  const bool ok =
      run_quietly("ip", {"link", "add", ns.host_if_, "type", "veth", "peer", "name", peer_if}) &&
      run_quietly("ip", {"link", "set", peer_if, "netns", ns.name_}) &&
      run_quietly("ip", {"addr", "add", ns.host_ip_ + "/30", "dev", ns.host_if_}) &&
      run_quietly("ip", {"link", "set", ns.host_if_, "up"}) &&
      run_quietly("ip", {"-n", ns.name_, "addr", "add", ns.peer_ip_ + "/30", "dev", peer_if}) &&
      run_quietly("ip", {"-n", ns.name_, "link", "set", peer_if, "up"}) &&
      run_quietly("ip", {"-n", ns.name_, "link", "set", "lo", "up"});
  if (!ok) {
    why = "cannot set up the veth link";
    return nullptr;  // the destructor removes what was made
  }
  return owner;
}

PeerNamespace::~PeerNamespace() {
  if (!owned_) return;
  // Deleting the namespace destroys its veth end and with it the pair.
  run_quietly("ip", {"netns", "del", name_});
  // Needed when setup failed before the peer end was moved, since the pair then lies wholly
  // outside the deleted namespace. Otherwise the link may already be gone, so the result is
  // ignored.
  run_quietly("ip", {"link", "del", host_if_});
}

}  // namespace merovane::testkit
