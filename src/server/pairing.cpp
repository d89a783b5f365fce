#include "server/pairing.h"

#include <algorithm>

#include "base/log.h"
#include "lib/core_state.h"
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

bool PinAttempts::may_try(MonoTime now) {
  std::lock_guard lock(mutex_);
  return now >= paused_until_;
}

bool PinAttempts::record_wrong(MonoTime now) {
  std::lock_guard lock(mutex_);
  if (wrong_ == 0 || now - window_start_ > kWindow) {
    wrong_ = 0;
    window_start_ = now;
  }
  if (++wrong_ < kMaxWrong) return false;
  wrong_ = 0;
  paused_until_ = now + kPause;
  return true;
}

void PinAttempts::reset() {
  std::lock_guard lock(mutex_);
  wrong_ = 0;
  paused_until_ = MonoTime{};
}

PinAttempts& pin_attempts() {
  static PinAttempts attempts;
  return attempts;
}

Result<void> authenticate_hello(CoreState& core, const PeerAddress& peer, const Hello& hello, PacketWriter& writer) {
  bool trusted = false;
  bool remember = false;
  std::string pc_name;
  {
    std::lock_guard lock(core.settings_mutex);
    trusted = !hello.device_id.empty() &&
              std::any_of(core.settings.trusted.begin(), core.settings.trusted.end(),
                          [&](const TrustedDevice& d) { return d.id == hello.device_id; });
    remember = core.settings.remember_devices;
    pc_name = core.settings.pc_name;
  }
  if (trusted) return ok_result();

  const bool loopback = peer.is_loopback();
  bool pin_match = false;
  if (!hello.pin.empty() && (loopback || pin_attempts().may_try(mono_now()))) {
    std::lock_guard lock(core.pin_mutex);
    pin_match = same_secret(hello.pin, core.pin);
  }

  if (pin_match || loopback) {
    if (pin_match && remember && !hello.device_id.empty()) {
      {
        std::lock_guard lock(core.settings_mutex);
        remove_trusted_by_id(core.settings.trusted, hello.device_id);
        core.settings.trusted.push_back(TrustedDevice{hello.device_id, hello.device_name});
        save_settings(core.settings);
      }
      core.emit(ui_event::SettingsChanged{});
    }
    return ok_result();
  }

  const bool wrong = !hello.pin.empty();
  const std::string_view reason = wrong ? "wrong_pin" : "pin_required";
  // Counted before the reply, so a phone that hangs up at once still counts.
  if (wrong && pin_attempts().record_wrong(mono_now())) {
    log_warn(log_target::server, "too many wrong PINs; PIN pairing paused for {} s", PinAttempts::kPause.count());
  }
  MEROVANE_TRY(write_packet(writer, Packet::json(PacketKind::HelloReply, reject_reply(pc_name, reason))));
  if (wrong) core.emit(ui_event::Toast{hello.device_name + " entered a wrong PIN"});
  return Error("auth failed: " + std::string(reason));
}

}  // namespace merovane
