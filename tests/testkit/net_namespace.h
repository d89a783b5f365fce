#pragma once

#include <memory>
#include <string>
#include <vector>

namespace merovane::testkit {

// A network namespace joined to this one by a veth pair on a private /30
// used for nothing else, so that a simulated phone can reach the PC from an
// address that is not loopback. Needs root (tests run as root here and in
// CI). Everything is removed when dropped.
class PeerNamespace {
 public:
  // Null (with `why` filled) when the namespace cannot be made.
  static std::unique_ptr<PeerNamespace> create(std::string& why);

  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;
  ~PeerNamespace();

  // For PhoneSim::connect's `netns`.
  std::string path() const { return "/var/run/netns/" + name_; }
  // The PC's end of the link (where the phone connects) and the phone's.
  const std::string& host_ip() const { return host_ip_; }
  const std::string& peer_ip() const { return peer_ip_; }

 private:
  PeerNamespace() = default;

  std::string name_;
  std::string host_if_;
  std::string host_ip_;
  std::string peer_ip_;
  bool owned_ = false;
};

// Runs a program found on PATH with `args`, without a shell; true when it
// exits with status 0. Its output is discarded.
bool run_quietly(const std::string& program, const std::vector<std::string>& args);

}  // namespace merovane::testkit
