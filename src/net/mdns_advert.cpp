#include "net/mdns_advert.h"

namespace merovane {

Result<MdnsAdvert> advertise_mdns(std::string_view, std::string_view, std::uint16_t) {
  return Error("no mDNS responder in this build");
}

}  // namespace merovane
