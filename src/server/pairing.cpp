#include "server/pairing.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/mutex.h"
#include "core/core_state.h"
#include "server/hello_reply.h"

namespace merovane {

namespace {

// Compares without an early exit, so the time taken tells nothing about how
// many leading digits were right.
bool same_secret(std::string_view a, std::string_view b) {
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool PinAttempts::may_try(const std::string& address, MonoTime now) {
  MutexLock lock(mutex_);
  const auto it = counts_.find(address);
  return it == counts_.end() || now >= it->second.paused_until;
}

std::optional<std::chrono::seconds> PinAttempts::record_wrong(const std::string& address, MonoTime now) {
  MutexLock lock(mutex_);
  if (!counts_.contains(address)) make_room(now);
  Count& c = counts_[address];
  if (c.wrong == 0 || now - c.window_start > kWindow) {
    c.wrong = 0;
    c.window_start = now;
  }
  if (++c.wrong < kMaxWrong) return std::nullopt;
  c.wrong = 0;
  const bool again = c.last_pause.count() > 0 && now - c.paused_until < kForget;
  c.last_pause = again ? std::min(2 * c.last_pause, kMaxPause) : kPause;
  c.paused_until = now + c.last_pause;
  return c.last_pause;
}

void PinAttempts::forget(const std::string& address) {
  MutexLock lock(mutex_);
  counts_.erase(address);
}

void PinAttempts::make_room(MonoTime now) {
  if (counts_.size() < kMaxAddresses) return;
  std::erase_if(counts_, [&](const auto& entry) {
    const Count& c = entry.second;
    // An address never paused has nothing to remember beyond its window.
    return now - c.window_start > kWindow && (c.last_pause.count() == 0 || now - c.paused_until >= kForget);
  });
  if (counts_.size() < kMaxAddresses) return;
  // The address whose count began longest ago goes; a paused one only when
  // every address is paused, and then the one whose pause ends first.
  const auto key = [](const Count& c) { return std::max(c.window_start, c.paused_until); };
  counts_.erase(std::min_element(counts_.begin(), counts_.end(),
                                 [&](const auto& a, const auto& b) { return key(a.second) < key(b.second); }));
}

void PinAttempts::reset() {
  {
    MutexLock lock(mutex_);
    counts_.clear();
  }
  toasts_.reset();
  pause_lines_.reset();
}

PinAttempts& pin_attempts() {
  static PinAttempts attempts;
  return attempts;
}

Result<void> authenticate_hello(CoreState& core, const PeerAddress& peer, const Hello& hello, PacketWriter& writer,
                                const std::function<void()>& before_reply) {
  bool trusted = false;
  bool remember = false;
  std::string pc_name;
  {
    MutexLock lock(core.settings_mutex);
    trusted = !hello.device_id.empty() &&
              std::any_of(core.settings.trusted.begin(), core.settings.trusted.end(),
                          [&](const TrustedDevice& d) { return d.id == hello.device_id; });
    remember = core.settings.remember_devices;
    pc_name = core.settings.pc_name;
  }
  if (trusted) return ok_result();

  const bool loopback = peer.is_loopback();
  const std::string address = peer.ip();
  PinAttempts& attempts = pin_attempts();
  const Clock& clock = *core.clock;
  const bool paused = !hello.pin.empty() && !loopback && !attempts.may_try(address, clock.now());
  bool pin_match = false;
  if (!hello.pin.empty() && !paused) {
    MutexLock lock(core.pin_mutex);
    pin_match = same_secret(hello.pin, core.pin);
  }

  if (pin_match || loopback) {
    if (pin_match && !loopback) attempts.forget(address);
    if (pin_match && remember && !hello.device_id.empty()) {
      {
        MutexLock lock(core.settings_mutex);
        remove_trusted_by_id(core.settings.trusted, hello.device_id);
        core.settings.trusted.push_back(TrustedDevice{hello.device_id, hello.device_name});
        save_settings(core.settings);
      }
      core.emit(ui_event::SettingsChanged{});
    }
    return ok_result();
  }

  const RejectReason reason = hello.pin.empty() ? RejectReason::PinRequired : RejectReason::WrongPin;
  // A paused attempt was never compared: it is no wrong PIN, and counting it
  // would let a phone that keeps retrying hold its own pause open.
  const bool wrong = !hello.pin.empty() && !paused;
  // Counted before the reply, so a phone that hangs up at once still counts.
  if (const auto pause = wrong ? attempts.record_wrong(address, clock.now()) : std::nullopt) {
    std::uint64_t held_back = 0;
    if (attempts.may_log_pause(clock.now(), held_back)) {
      log_warn(log_target::server, "too many wrong PINs from {}; PIN pairing from there paused for {} s{}", address,
               pause->count(),
               held_back > 0 ? fmt::format(" ({} more pauses since the last line)", held_back) : std::string());
    }
  }
  const bool toast = wrong && attempts.may_toast(clock.now());
  // Whoever waits for the outcome may go on before the peer hears it.
  if (before_reply) before_reply();
  MEROVANE_TRY(write_packet(writer, Packet::json(PacketKind::HelloReply, reject_reply(pc_name, reason))));
  if (toast) core.emit(ui_event::Toast{hello.device_name + " entered a wrong PIN"});
  return Error("auth failed: " + std::string(reject_reason_text(reason)));
}

}  // namespace merovane
