#pragma once

#include <cstddef>
#include <memory>

#include "base/fd.h"
#include "base/result.h"
#include "wire/handshake_records.h"
#include "wire/packet.h"
#include "wire/packet_io.h"
#include "server/peer_address.h"

namespace merovane {

struct CoreState;

// Pong bytes one session may have waiting for its writer before it stops
// reading from the phone.
inline constexpr std::size_t kMaxQueuedPongBytes = 4u << 20;

// The one media session of a paired connection whose Hello named no
// transfer: the accept reply (the only write outside session_queue), then the
// session is published (slot, "session-writer", SessionInfo and its event),
// "session-timer" starts and the phone's packets are read (pausing while
// kMaxQueuedPongBytes of Pongs wait for the writer) until Bye
// (success), a read error, or the video thread is gone ("video thread
// gone"). Ends by releasing the microphone, then the speaker capture, and
// shutting the socket down. The caller runs end_media_session afterwards,
// whatever this returns.
Result<void> run_media_session(std::shared_ptr<CoreState> core, UniqueFd socket, PacketReader reader,
                               PacketWriter writer, Hello hello, const PeerAddress& peer);

// Clears what a session published: the slot, the transfer connection, the
// session record (with a "session" event of none) and the decoder. Changes
// nothing when no session was published.
void end_media_session(CoreState& core);

// Offers `packet` to the running session's queue without waiting; false when
// no session runs or its queue is full or gone (the packet is dropped).
bool send_to_session(CoreState& core, Packet packet);

}  // namespace merovane
