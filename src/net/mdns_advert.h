#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace merovane {

inline constexpr std::string_view kMdnsServiceType = "_merovane._tcp";

// One live mDNS announcement of "_merovane._tcp.local." through the system's
// avahi-daemon. Move-only; dropping it withdraws the service (the daemon
// sends the goodbye packets) and stops the responder's thread. The release
// never fails and waits for no answer from the network, only for the local
// daemon to take the request. Not thread-safe: one owner at a time.
class MdnsAdvert {
 public:
  MdnsAdvert(MdnsAdvert&&) noexcept;
  MdnsAdvert& operator=(MdnsAdvert&&) noexcept;
  ~MdnsAdvert();

  // The instance name as registered: label, ".", "_merovane._tcp.local.".
  // A later conflict on the network moves the service to the next free name
  // ("Label #2"), which is logged but not reflected here.
  const std::string& full_name() const { return full_name_; }

 private:
  struct Responder;
  friend Result<MdnsAdvert> advertise_mdns(std::string_view, std::string_view, std::uint16_t);
  MdnsAdvert(std::string full_name, std::unique_ptr<Responder> responder);

  std::string full_name_;
  std::unique_ptr<Responder> responder_;
};

// Announces the PC: instance label mdns_dns_label(pc_name), host
// "merovane-{device_id}.local" with the addresses of list_lan_ips (taken
// now, IPv4 only), `port`, TXT "v=1", "id={device_id}", "name={pc_name}" in
// that order. Fails with the responder's text (for example "Daemon not
// running", within milliseconds when no daemon answers), or when a TXT
// property is longer than 255 bytes. The responder runs on its own thread:
// it renames the instance on a name conflict and announces again when the
// daemon restarts.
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
