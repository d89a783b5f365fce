#pragma once

#include <cstdint>
#include <vector>

#include "base/json.h"

namespace merovane {

// Message kinds of the phone protocol. Any byte value can travel; receivers
// ignore the kinds they do not handle once the handshake is done.
enum class PacketKind : std::uint8_t {
  Hello = 1,
  HelloReply = 2,
  StreamConfig = 3,
  CodecConfig = 16,
  VideoFrame = 17,
  MicAudio = 32,
  SpeakerAudio = 33,
  Control = 48,
  PhoneStatus = 49,
  Ping = 64,
  Pong = 65,
  Text = 80,
  FileBegin = 81,
  FileData = 82,
  FileEnd = 83,
  Cancel = 85,
  Bye = 127,
};

namespace PacketFlags {
// Only meaningful on VideoFrame: the access unit is a keyframe.
inline constexpr std::uint8_t Keyframe = 0x01;
}  // namespace PacketFlags

// One protocol message: a 14-byte big-endian header (kind, flags, payload
// length, timestamp) followed by the payload.
struct Packet {
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::vector<std::uint8_t> payload;
  std::uint64_t timestamp = 0;  // sender's wall clock, microseconds since the epoch

  // A packet of `kind` stamped now_us() with `payload`, flags 0.
  static Packet make(PacketKind kind, std::vector<std::uint8_t> payload);
  // A packet whose payload is the compact JSON text of `value`.
  static Packet json(PacketKind kind, const json::Value& value);

  bool is(PacketKind k) const { return kind == static_cast<std::uint8_t>(k); }
};

inline constexpr std::size_t kPacketHeaderSize = 14;
inline constexpr std::uint32_t kMaxPayload = 16u * 1024u * 1024u;

}  // namespace merovane
