#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "base/result.h"
#include "wire/packet.h"

namespace merovane::testkit {

using namespace std::chrono_literals;

// The fields of a phone's first packet; every one is sent as given, so a
// test can leave out nothing but can send empty texts.
struct HelloFields {
  std::uint32_t proto = 1;
  std::string device_id = "sim-phone-1";
  std::string device_name = "Sim Phone";
  std::string model = "Sim 1";
  std::string app_version = "1.0";
  std::string pin;
  std::string purpose;  // "transfer" for a transfer connection

  json::Value to_json() const;
};

// What a simulated phone read: the packet as it came off the wire (payload
// bytes untouched, so key order can be checked).
struct SimPacket {
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::uint64_t timestamp = 0;
  std::vector<std::uint8_t> payload;

  bool is(PacketKind k) const { return kind == static_cast<std::uint8_t>(k); }
  std::string text() const { return {payload.begin(), payload.end()}; }
  // The payload parsed as JSON (a null value when it does not parse).
  json::Value json() const;
};

// A phone's end of one TCP connection to the PC, speaking the protocol with
// its own framing code (independent of the server's), with deadlines on
// every read. Not thread-safe; one test thread drives it.
class PhoneSim {
 public:
  // Connects to host:port over IPv4. With `netns` (a path such as
  // "/var/run/netns/NAME") the socket is made inside that network namespace.
  static Result<PhoneSim> connect(std::uint16_t port, std::string_view host = "127.0.0.1",
                                  std::optional<std::string> netns = std::nullopt);

  PhoneSim(PhoneSim&&) noexcept = default;
  PhoneSim& operator=(PhoneSim&&) noexcept = default;

  // Sends bytes exactly as given (split headers, garbage, half packets).
  Result<void> send_raw(std::span<const std::uint8_t> bytes);
  Result<void> send(std::uint8_t kind, std::span<const std::uint8_t> payload, std::uint8_t flags = 0,
                    std::uint64_t timestamp = 0);
  Result<void> send(PacketKind kind, std::string_view payload = {}, std::uint8_t flags = 0);
  Result<void> send_json(PacketKind kind, const json::Value& value);
  Result<void> send_hello(const HelloFields& hello) { return send_json(PacketKind::Hello, hello.to_json()); }
  // A StreamConfig announcing H.264 from the back camera at that size, rate
  // and rotation (or, with `video` false, no video), with the microphone and
  // the speaker off.
  Result<void> send_video_config(std::uint64_t width, std::uint64_t height, std::uint64_t fps,
                                 std::int64_t rotation = 0, bool video = true);

  // Reads the next packet, waiting at most `timeout` in all. Errors:
  // "timed out", "closed" (end of stream), or the system's text.
  Result<SimPacket> read(std::chrono::milliseconds timeout = 5000ms);
  // Reads until a packet of `kind` arrives; the others are discarded.
  Result<SimPacket> read_kind(PacketKind kind, std::chrono::milliseconds timeout = 5000ms);
  // Every packet that arrives until the PC closes the connection.
  Result<std::vector<SimPacket>> read_until_closed(std::chrono::milliseconds timeout = 5000ms);
  // True when the PC closes (or resets) the connection within `timeout`;
  // packets arriving before that are discarded.
  bool closed_within(std::chrono::milliseconds timeout);

  // Sends the Hello, then reads the HelloReply.
  Result<SimPacket> handshake(const HelloFields& hello, std::chrono::milliseconds timeout = 5000ms);

  void shutdown_write();
  void close() { fd_.reset(); }
  int fd() const { return fd_.get(); }
  // This end's address as "a.b.c.d".
  std::string local_address() const;

 private:
  explicit PhoneSim(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<void> fill(std::size_t want, std::chrono::steady_clock::time_point deadline);

  UniqueFd fd_;
  std::vector<std::uint8_t> in_;  // received, not yet taken
};

// The 14-byte header written by hand, for tests that craft packets.
std::vector<std::uint8_t> sim_header(std::uint8_t kind, std::uint8_t flags, std::uint32_t length,
                                     std::uint64_t timestamp);

// 8 bytes big-endian, the form of Ping and Pong times.
std::vector<std::uint8_t> be64_bytes(std::uint64_t v);
std::uint64_t be64_value(std::span<const std::uint8_t> bytes);

}  // namespace merovane::testkit
