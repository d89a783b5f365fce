#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace merovane {

inline constexpr std::string_view kMdnsServiceType = "_merovane._tcp";

// One live mDNS announcement of "_merovane._tcp.local." through the system's
// avahi-daemon. Move-only. The responder runs on a thread of its own, which
// alone talks to the daemon, so neither making nor dropping an announcement
// ever waits on it (a frozen daemon holds only that thread). Dropping asks
// the thread to withdraw the service (the daemon sends the goodbye packets)
// and end; the thread finishes by itself. Not thread-safe: one owner at a
// time.
class MdnsAdvert {
 public:
  MdnsAdvert(MdnsAdvert&&) noexcept = default;
  MdnsAdvert& operator=(MdnsAdvert&&) noexcept = default;
  ~MdnsAdvert() = default;

  // The instance name as asked for: label, ".", "_merovane._tcp.local.".
  // A later conflict on the network moves the service to the next free name
  // ("Label #2"), which is logged but not reflected here.
  const std::string& full_name() const { return full_name_; }

 private:
  friend Result<MdnsAdvert> advertise_mdns(std::string_view, std::string_view, std::uint16_t);
  MdnsAdvert(std::string full_name, UniqueFd release) : full_name_(std::move(full_name)), release_(std::move(release)) {}

  std::string full_name_;
  // The write end of a pipe the responder's thread watches: closing it is
  // the request to withdraw and end.
  UniqueFd release_;
};

// Starts announcing the PC: instance label mdns_dns_label(pc_name), host
// "merovane-{device_id}.local" with the addresses of list_lan_ips (taken
// now, IPv4 only), `port`, TXT "v=1", "id={device_id}", "name={pc_name}" in
// that order. Returns at once; the registration is made on the responder's
// thread when the daemon is there, also when it starts later, and again
// after it restarts. "mDNS: advertising {} on port {}" is logged once the
// daemon has established it, a warning when it fails; a conflict on the
// network renames the instance. Fails only on what is known here: a TXT
// property longer than 255 bytes, or no thread for the responder.
Result<MdnsAdvert> advertise_mdns(std::string_view pc_name, std::string_view device_id, std::uint16_t port);

// The name without its dots, at most its first 50 characters (not bytes);
// "Merovane PC" when nothing remains.
std::string mdns_instance_label(std::string_view pc_name);

// mdns_instance_label cut further, at a character boundary, to the 63 bytes
// a DNS label can hold, with invalid UTF-8 made valid: what is registered.
std::string mdns_dns_label(std::string_view pc_name);

// The TXT properties in wire order, or an error naming the first one longer
// than the 255 bytes a TXT string can hold.
Result<std::vector<std::string>> mdns_txt_properties(std::string_view device_id, std::string_view pc_name);

}  // namespace merovane
