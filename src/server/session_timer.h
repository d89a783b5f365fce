#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/channel.h"
#include "base/fd.h"
#include "wire/packet.h"
#include "wire/packet_io.h"

namespace merovane {

struct CoreState;

inline constexpr auto kSessionTick = std::chrono::milliseconds(100);
inline constexpr std::uint64_t kSessionSilenceUs = 8'000'000;
inline constexpr auto kKeyframeRequestGap = std::chrono::milliseconds(500);
inline constexpr auto kSessionPingPeriod = std::chrono::seconds(2);
inline constexpr auto kByeGrace = std::chrono::milliseconds(150);

// Microseconds on the monotonic clock, for the silence test: a step of the
// wall clock must neither end a live session nor keep a dead one.
std::uint64_t mono_us();

// State the read loop shares with its timer.
struct SessionClock {
  std::atomic<std::uint64_t> last_rx_us{0};  // mono_us() of the last packet read
  std::atomic<bool> stop{false};             // set when the read loop has ended
};

// Body of "session-timer", one tick every 100 ms: a disconnect request
// becomes a Bye "closed on PC" (the socket is shut down 150 ms later); more
// than 8 s without a packet, or the writer gone, shuts the socket down; a
// raised need-keyframe flag becomes a keyframe request at most every 500 ms;
// a Ping every 2 s. Exits when the session has stopped. Every packet is
// offered without waiting. Closes `socket` (a duplicate) when it exits.
void session_timer_loop(Sender<Packet> queue, std::shared_ptr<SessionClock> clock, std::shared_ptr<CoreState> core,
                        UniqueFd socket, LinkFlag link_alive);

}  // namespace merovane
