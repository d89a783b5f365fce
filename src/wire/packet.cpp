/*
 * Builds outgoing packets: the JSON form renders its value to text bytes and passes them to make,
 * which stamps the time.
 */
#include "wire/packet.h"

#include "base/clock.h"

namespace merovane {

Packet Packet::make(PacketKind kind, std::vector<std::uint8_t> payload) {
  Packet p;
  p.kind = static_cast<std::uint8_t>(kind);
  p.payload = std::move(payload);
  p.timestamp = now_us();
  return p;
}

Packet Packet::json(PacketKind kind, const json::Value& value) {
  const std::string text = json::to_string(value);
  return make(kind, std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace merovane
