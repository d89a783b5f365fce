/*
 * Limits how many connections may wait for their Hello, using one atomic count shared by the slots
 * handed out.
 */
#include "server/handshake_slots.h"

#include <algorithm>

namespace merovane {

namespace {

constexpr std::size_t kDescriptorsPerPending = 3;  // the socket, its reader's and its writer's
constexpr std::size_t kDescriptorsKept = 128;      // listener, phones, devices, pipes, children
constexpr std::size_t kMinPendingHandshakes = 16;

}  // namespace

std::size_t pending_handshake_limit(std::size_t open_files) {
  // With 1024 files, (1024 - 128) / 3 gives 298. With 128 or fewer the spare is 0, which the clamp
  // raises to 16.
  const std::size_t spare = open_files > kDescriptorsKept ? open_files - kDescriptorsKept : 0;
  return std::clamp(spare / kDescriptorsPerPending, kMinPendingHandshakes, kMaxPendingHandshakes);
}

std::optional<HandshakeSlot> HandshakeSlots::try_take() {
  std::size_t now = count_->load();
  // A failed exchange reloads `now`, so the limit is tested again before each retry.
  do {
    if (now >= limit_) return std::nullopt;
  } while (!count_->compare_exchange_weak(now, now + 1));
  return HandshakeSlot(count_);
}

}  // namespace merovane
