#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "server/handshake_records.h"
#include "server/packet_io.h"
#include "server/peer_address.h"

namespace merovane {

struct CoreState;

// The pairing test of a connection. Accepts a trusted device (its non-empty
// device_id is in the trusted list), a phone that sends the current PIN, or a
// loopback peer. A phone paired by PIN is remembered when remember_devices is
// on and it has a device_id: the settings file is written under the settings
// lock, SettingsChanged is sent after it. Otherwise writes the reject reply
// on `writer` (a toast names the phone for a wrong PIN) and fails with
// "auth failed: wrong_pin" or "auth failed: pin_required"; a failed write of
// the reply fails with that error instead. The PIN is never logged.
Result<void> authenticate_hello(CoreState& core, const PeerAddress& peer, const Hello& hello, PacketWriter& writer);

// Wrong PINs from the network, counted so that the six-digit PIN cannot be
// found by trying every value: after kMaxWrong wrong PINs within kWindow, no
// PIN matches until kPause has passed. Thread-safe.
class PinAttempts {
 public:
  static constexpr std::size_t kMaxWrong = 5;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kPause{30};

  // False while PIN pairing is paused.
  bool may_try(MonoTime now);
  // Counts one wrong PIN; true when it starts a pause.
  bool record_wrong(MonoTime now);
  void reset();

 private:
  std::mutex mutex_;
  std::size_t wrong_ = 0;
  MonoTime window_start_{};
  MonoTime paused_until_{};
};

// The process's one counter (one CoreState per process).
PinAttempts& pin_attempts();

}  // namespace merovane
