#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "config/settings.h"
#include "core/session_info.h"
#include "core/ui_event.h"
#include "transfer/transfer_state.h"
#include "video/video_shared.h"
#include "wire/packet.h"

namespace merovane {

// Capacity of a media session's outgoing packet queue.
inline constexpr std::size_t kSessionQueueCapacity = 512;

// The one shared state of the process, made by start_core and shared by every
// core thread, command and front end for the life of the process. Each mutex
// guards the field after it and is taken alone, except for these nestings
// (always in this order): port, pin, settings (window-less QR line);
// session, then the virtual-camera device and error locks (state snapshot);
// the transfer link, then the wake-up sender (start and end of a transfer
// connection); the transfer items, then the cancel flags (an item leaving
// the list). No event goes to the front end while one of them is held.
struct CoreState {
  // The transfer reports through this state's event sink and reads the
  // receive folder from its settings.
  CoreState() {
    transfer.host.event = [this](TransferEvent event) { emit(ui_event::Transfer{std::move(event)}); };
    transfer.host.toast = [this](std::string text) { emit(ui_event::Toast{std::move(text)}); };
    transfer.host.receive_setting = [this] {
      MutexLock lock(settings_mutex);
      return settings.receive_dir;
    };
  }
  CoreState(const CoreState&) = delete;
  CoreState& operator=(const CoreState&) = delete;

  // The deadlines and pauses of the connections; tests hand in their own.
  std::shared_ptr<const Clock> clock = steady_clock_source();

  VideoSender video_tx;
  std::string device_id;
  std::shared_ptr<VideoShared> video;
  EventSink events;

  Mutex settings_mutex;
  Settings settings GUARDED_BY(settings_mutex);

  Mutex pin_mutex ACQUIRED_BEFORE(settings_mutex);
  std::string pin GUARDED_BY(pin_mutex);

  Mutex session_mutex ACQUIRED_BEFORE(video->vcam_device_mutex);
  std::optional<SessionInfo> session GUARDED_BY(session_mutex);

  // The current media session's queue: the session slot.
  Mutex session_tx_mutex;
  std::optional<Sender<Packet>> session_tx GUARDED_BY(session_tx_mutex);

  std::atomic<std::uint64_t> latency_us{0};
  std::atomic<std::uint64_t> audio_bytes{0};

  TransferState transfer;

  Mutex port_mutex ACQUIRED_BEFORE(pin_mutex);
  std::uint16_t port GUARDED_BY(port_mutex) = 0;

  std::atomic<bool> close_requested{false};
  std::atomic<bool> media_busy{false};

  // Calls the event sink; core threads report to the front end only here,
  // and never under a lock of this state: a front end that is slow to take
  // an event must not hold up the accept path, a session or a command.
  void emit(UiEvent event) const EXCLUDES(settings_mutex, pin_mutex, session_mutex, session_tx_mutex, port_mutex) {
    if (events) events(std::move(event));
  }
};

// The core's transfer state, keeping the whole core alive as long as the
// handle: the transfer threads hold it.
inline std::shared_ptr<TransferState> share_transfer(std::shared_ptr<CoreState> core) {
  TransferState* transfer = &core->transfer;
  return std::shared_ptr<TransferState>(std::move(core), transfer);
}

}  // namespace merovane
