/*
 * Polls one running session: each pass sleeps a tick, then looks at a close request, a dead link,
 * a wanted keyframe and a due ping, in that order. Packets go out through the queue; ending the
 * session means shutting down the socket, which also wakes a read blocked on it.
 */
#include "server/session_timer.h"

#include <sys/socket.h>

#include <string_view>

#include "base/clock.h"
#include "core/core_state.h"

namespace merovane {

std::uint64_t SessionClock::now_us() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(clock->now().time_since_epoch()).count());
}

namespace {

constexpr std::string_view kByeText = "closed on PC";

Packet keyframe_request() {
  json::Value cmd = json::Value::object();
  cmd.set("cmd", "request_keyframe");
  return Packet::json(PacketKind::Control, cmd);
}

}  // namespace

void session_timer_loop(Sender<Packet> queue, std::shared_ptr<SessionClock> clock, std::shared_ptr<CoreState> core,
                        UniqueFd socket, LinkFlag link_alive) {
  const Clock& source = *clock->clock;
  // Backdated beyond the 500 ms gap, so a keyframe wanted by the first tick is requested at once.
  MonoTime last_request = source.now() - std::chrono::seconds(5);
  MonoTime last_ping = source.now();
  if (clock->stop.load()) return;
  for (;;) {
    sleep_for(kSessionTick);
    const MonoTime now = source.now();
    const std::uint64_t now_mono = clock->now_us();
    const std::uint64_t last_rx = clock->last_rx_us.load();

    if (core->close_requested.exchange(false)) {
      (void)queue.try_send(Packet::make(PacketKind::Bye, {kByeText.begin(), kByeText.end()}));
      // The Bye is only queued so far; shutting down at once could cut it off unsent.
      sleep_for(kByeGrace);
      ::shutdown(socket.get(), SHUT_RDWR);
      return;
    }
    // A packet heard after now_mono was taken makes last_rx the larger; the unsigned difference
    // would wrap to a huge silence and end a live session.
    const std::uint64_t silent = now_mono > last_rx ? now_mono - last_rx : 0;
    if (silent > kSessionSilenceUs || !link_alive->load(std::memory_order_acquire)) {
      ::shutdown(socket.get(), SHUT_RDWR);
      return;
    }
    if (core->video->need_keyframe.exchange(false) && now - last_request > kKeyframeRequestGap) {
      last_request = now;
      (void)queue.try_send(keyframe_request());
    }
    if (now - last_ping > kSessionPingPeriod) {
      last_ping = now;
      const std::uint64_t t = now_us();
      Packet ping = Packet::make(PacketKind::Ping, be64_bytes(t));
      ping.timestamp = t;
      (void)queue.try_send(ping);
    }
    if (clock->stop.load()) return;
  }
}

}  // namespace merovane
