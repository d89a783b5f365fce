#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "base/result.h"
#include "core/core_state.h"
#include "core/ui_event.h"
#include "net/mdns_advert.h"

namespace merovane {

struct CoreStart {
  std::shared_ptr<CoreState> core;
  std::optional<MdnsAdvert> advert;  // none when the announcement failed
};

// The one start-up both run modes share: settings and device id, the video
// record and queue, the listener (configured port, the next three, then any),
// the PIN, the shared state, the video threads (writing to the first usable
// v4l2loopback device), the server thread, the mDNS announcement.
// Fails, before any thread starts, with the system's text when no port could
// be bound or the bound port cannot be read.
Result<CoreStart> start_core(EventSink events, PreviewSink preview, VcamSink vcam);

// The size callback the video thread gets: stores a newly accepted
// virtual-camera size in the settings (saving only when it changed), then
// calls the front end's VcamSink.
VcamSink make_on_vcam_size(std::shared_ptr<CoreState> core, VcamSink vcam);

}  // namespace merovane
