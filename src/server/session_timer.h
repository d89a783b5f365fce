#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/channel.h"
#include "base/clock.h"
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

// State the read loop shares with its timer. Its times are microseconds on
// the core's monotonic clock, for the silence test: a step of the wall clock
// must neither end a live session nor keep a dead one.
struct SessionClock {
  explicit SessionClock(std::shared_ptr<const Clock> source) : clock(std::move(source)) {}

  std::uint64_t now_us() const;
  // Marks a packet read now.
  void heard() { last_rx_us.store(now_us()); }

  const std::shared_ptr<const Clock> clock;
  std::atomic<std::uint64_t> last_rx_us{0};  // now_us() of the last packet read
  std::atomic<bool> stop{false};             // set when the read loop has ended
};

// Body of "session-timer", one tick every 100 ms of real time, its times
// read on the session's clock: a disconnect request becomes a Bye "closed
// on PC" (the socket is shut down 150 ms later); more than 8 s without a
// packet, or the writer gone, shuts the socket down; a raised need-keyframe
// flag becomes a keyframe request at most every 500 ms; a Ping every 2 s. Exits when the session has stopped. Every packet is
// offered without waiting. Closes `socket` (a duplicate) when it exits.
void session_timer_loop(Sender<Packet> queue, std::shared_ptr<SessionClock> clock, std::shared_ptr<CoreState> core,
                        UniqueFd socket, LinkFlag link_alive);

}  // namespace merovane
