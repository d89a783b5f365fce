#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/rate_limit.h"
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
// lock, SettingsChanged is sent after it. Otherwise runs `before_reply` (when
// given), writes the reject reply on `writer` (a toast names the phone for a
// wrong PIN, as often as PinAttempts lets it) and fails with "auth failed:
// wrong_pin" or "auth failed: pin_required"; a failed write of the reply
// fails with that error instead. A PIN from an address whose PIN pairing is
// paused is not compared, not counted and raises no toast; it gets the
// "wrong_pin" reply. The PIN is never logged. Times are on the core's clock.
Result<void> authenticate_hello(CoreState& core, const PeerAddress& peer, const Hello& hello, PacketWriter& writer,
                                const std::function<void()>& before_reply = {});

// Wrong PINs from the network, counted per guessing address so that the
// six-digit PIN cannot be found by trying every value, while a phone at
// another address is never held up by someone else's guesses: after
// kMaxWrong wrong PINs from one address within kWindow, PINs from that
// address are not looked at for a pause: kPause the first time, twice the
// last one each time that address earns another, kMaxPause at most. An
// address forgets its pauses kForget after the last one ended, or when it
// pairs by PIN. At most kMaxAddresses addresses are kept; the one counting
// longest makes room. Also bounds how often wrong PINs reach the screen and
// pauses the log, however many addresses guess. Thread-safe.
class PinAttempts {
 public:
  static constexpr std::size_t kMaxWrong = 5;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kPause{30};
  static constexpr std::chrono::seconds kMaxPause{3600};
  static constexpr std::chrono::seconds kForget{3600};
  static constexpr std::size_t kMaxAddresses = 4096;
  // Wrong-PIN toasts and pause lines: this many at once, then one each period.
  static constexpr std::size_t kNoticeBurst = 10;
  static constexpr std::chrono::seconds kNoticePeriod{30};

  // False while PIN pairing from `address` is paused.
  bool may_try(const std::string& address, MonoTime now);
  // Counts one wrong PIN from `address`; the length of the pause it starts,
  // if it starts one.
  std::optional<std::chrono::seconds> record_wrong(const std::string& address, MonoTime now);
  // A right PIN from `address`: its count and pauses start over.
  void forget(const std::string& address);
  // Whether a wrong PIN may raise its toast now.
  bool may_toast(MonoTime now) { return toasts_.allow(now); }
  // Whether a pause may be logged now; `held_back` is how many were not.
  bool may_log_pause(MonoTime now, std::uint64_t& held_back) { return pause_lines_.allow(now, &held_back); }
  void reset();

 private:
  struct Count {
    std::size_t wrong = 0;
    MonoTime window_start{};
    MonoTime paused_until{};
    std::chrono::seconds last_pause{0};
  };
  void make_room(MonoTime now) REQUIRES(mutex_);

  Mutex mutex_;
  std::unordered_map<std::string, Count> counts_ GUARDED_BY(mutex_);
  RateLimit toasts_{kNoticeBurst, kNoticePeriod};
  RateLimit pause_lines_{kNoticeBurst, kNoticePeriod};
};

// The process's one counter (one CoreState per process).
PinAttempts& pin_attempts();

}  // namespace merovane
