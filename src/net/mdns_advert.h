#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace merovane {

// One live mDNS announcement; dropping it withdraws the service.
// TODO(discovery): the responder arrives with the discovery work; until then
// advertise_mdns reports that no responder is available.
class MdnsAdvert {
 public:
  const std::string& full_name() const { return full_name_; }

 private:
  std::string full_name_;
};

Result<MdnsAdvert> advertise_mdns(std::string_view pc_name, std::string_view device_id, std::uint16_t port);

}  // namespace merovane
