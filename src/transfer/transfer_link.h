#pragma once

#include <atomic>
#include <memory>

#include "base/channel.h"
#include "base/fd.h"
#include "wire/packet.h"
#include "wire/packet_io.h"

namespace merovane {

class TransferState;

// Places of a transfer connection's packet queue: at most this many packets
// wait for the socket, so senders run at the socket's speed.
inline constexpr std::size_t kTransferQueueCapacity = 8;
// Places of the wake-up channel of "xfer-sender".
inline constexpr std::size_t kTransferWakeCapacity = 64;

// An empty wake-up message: "look at the send queue now".
struct TransferWake {};

// TransferLink::running: the connection's writer flag, also cleared when the
// receive loop returns.
using RunningFlag = LinkFlag;

// The current transfer connection as commands and other threads see it.
// "Connected" means a link is present and `running` is set.
struct TransferLink {
  Sender<Packet> tx;  // into the connection's packet queue
  RunningFlag running;
  UniqueFd socket;  // a duplicate of the connection's socket, owned by the link
};

// Takes the current link out of `state` (if any), shuts its socket down in
// both directions and closes it, under the link lock. The connection's own
// threads notice through the socket. Never fails.
void close_transfer_link(TransferState& state);

}  // namespace merovane
