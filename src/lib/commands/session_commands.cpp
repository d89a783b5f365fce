#include <utility>

#include "base/json_record.h"
#include "base/mutex.h"
#include "base/text.h"
#include "lib/commands/commands.h"
#include "lib/commands/state_snapshot.h"
#include "net/mdns_advert.h"
#include "server/media_session.h"
#include "wire/packet.h"
#include "server/pin.h"

namespace merovane::commands {

namespace {

json::Value snapshot_value(AppState& app) { return to_json(state_snapshot(*app.core)); }

}  // namespace

const json::Value& null_answer() {
  static const json::Value null;
  return null;
}

void offer_output_refresh(CoreState& core) {
  // Dropped when the queue is full: the output thread then has work queued
  // anyway and looks at the switches again soon.
  (void)core.video_tx.try_send(VideoMsg::refresh_output());
}

json::Value get_state(AppState& app) { return snapshot_value(app); }

json::Value get_stats(AppState& app) { return cmd_get_stats(*app.core); }

Result<json::Value> update_settings(AppState& app, const json::Value& patch) {
  CoreState& core = *app.core;
  Settings next;
  bool name_changed = false;
  {
    // Read, merge, store and save under one taking of the lock, so that a
    // phone remembered at pairing or a new camera size stored meanwhile is
    // neither lost nor written over in the file.
    MutexLock lock(core.settings_mutex);
    json::Value merged = to_json(core.settings);
    if (patch.is_object()) {
      for (const auto& [key, value] : patch.members()) merged.set(key, value);
    }
    MEROVANE_ASSIGN_OR_RETURN(auto read, json::read(merged, default_settings()));
    next = std::move(read);
    name_changed = next.pc_name != core.settings.pc_name;
    core.settings = next;
    save_settings(next);
  }

  VideoShared& video = *core.video;
  {
    MutexLock lock(video.transform_mutex);
    video.transform = UserTransform{next.rotation, next.mirror, next.flip};
  }
  const bool was_enabled = video.vcam_enabled.exchange(next.vcam_enabled);
  video.preview_enabled.store(next.preview_enabled);
  video.auto_rotate.store(next.auto_rotate);
  if (was_enabled != next.vcam_enabled) offer_output_refresh(core);

  if (name_changed) {
    MutexLock mdns_lock(app.mdns_mutex);
    // The old service goes first, so that the new one does not meet it as a
    // name conflict.
    app.mdns.reset();
    MutexLock port_lock(core.port_mutex);
    auto advert = advertise_mdns(next.pc_name, core.device_id, core.port);
    if (advert.ok()) app.mdns.emplace(std::move(advert).value());
  }
  return snapshot_value(app);
}

json::Value forget_device(AppState& app, std::string_view id) {
  CoreState& core = *app.core;
  {
    MutexLock lock(core.settings_mutex);
    remove_trusted_by_id(core.settings.trusted, id);
    save_settings(core.settings);
  }
  return snapshot_value(app);
}

bool send_control(AppState& app, std::string_view cmd, json::Value value) {
  auto body = json::Value::object();
  body.set("cmd", cmd);
  body.set("value", std::move(value));
  return send_to_session(*app.core, Packet::json(PacketKind::Control, body));
}

void disconnect(AppState& app) { app.core->close_requested.store(true); }

json::Value regenerate_pin(AppState& app) {
  auto pin = generate_pin();
  {
    MutexLock lock(app.core->pin_mutex);
    app.core->pin = std::move(pin);
  }
  return snapshot_value(app);
}

Result<void> open_link(CommandHost& host, std::string_view url) {
  const std::string trimmed(trim_unicode(url));
  std::string lower = trimmed;
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return Error("not a web link");
  return host.open_uri(trimmed);
}

}  // namespace merovane::commands
