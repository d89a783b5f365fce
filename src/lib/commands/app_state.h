#pragma once

#include <memory>
#include <optional>

#include "base/mutex.h"
#include "core/core_state.h"
#include "net/mdns_advert.h"

namespace merovane {

// The window mode's managed state: every command and the exit handler find
// the core and the current announcement here.
struct AppState {
  std::shared_ptr<CoreState> core;
  // Replaced by update_settings when the PC name changes (old one dropped
  // first); taken before the port lock when both are needed.
  Mutex mdns_mutex ACQUIRED_BEFORE(core->port_mutex);
  std::optional<MdnsAdvert> mdns GUARDED_BY(mdns_mutex);
};

}  // namespace merovane
