#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "wire/handshake_records.h"
#include "wire/packet_io.h"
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
// the reply fails with that error instead. A PIN from an address whose PIN
// pairing is paused is not compared, not counted and raises no toast; it
// gets the "wrong_pin" reply. The PIN is never logged.
Result<void> authenticate_hello(CoreState& core, const PeerAddress& peer, const Hello& hello, PacketWriter& writer);

// Wrong PINs from the network, counted per guessing address so that the
// six-digit PIN cannot be found by trying every value, while a phone at
// another address is never held up by someone else's guesses: after
// kMaxWrong wrong PINs from one address within kWindow, PINs from that
// address are not looked at until kPause has passed. At most kMaxAddresses
// addresses are kept; the one counting longest makes room. Thread-safe.
class PinAttempts {
 public:
  static constexpr std::size_t kMaxWrong = 5;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kPause{30};
  static constexpr std::size_t kMaxAddresses = 4096;

  // False while PIN pairing from `address` is paused.
  bool may_try(const std::string& address, MonoTime now);
  // Counts one wrong PIN from `address`; true when it starts a pause.
  bool record_wrong(const std::string& address, MonoTime now);
  void reset();

 private:
  struct Count {
    std::size_t wrong = 0;
    MonoTime window_start{};
    MonoTime paused_until{};
  };
  void make_room(MonoTime now) REQUIRES(mutex_);

  Mutex mutex_;
  std::unordered_map<std::string, Count> counts_ GUARDED_BY(mutex_);
};

// The process's one counter (one CoreState per process).
PinAttempts& pin_attempts();

}  // namespace merovane
