#pragma once

#include <cstdint>
#include <memory>

#include "base/fd.h"
#include "base/result.h"
#include "server/handshake_slots.h"

namespace merovane {

struct CoreState;

// Time a connection has from its arrival to its whole Hello; also the
// receive time-out of each read until the session replaces it.
inline constexpr int kHelloTimeoutSeconds = 10;

// Largest first packet: a peer that has not paired yet must not make the PC
// set aside 16 MiB per connection (a Hello is a few hundred bytes).
inline constexpr std::uint32_t kMaxHelloPayload = 65536;

// One accepted connection from its socket options to its end: reads the
// Hello (nothing else first, all of it within 10 s of the start on the
// core's clock however it is split; `slot` is given back once it has been
// read, and before the socket closes), then runs a transfer connection
// (after pairing and its accept reply), turns a second media connection away
// as busy, or pairs the phone (a refused one gives the media place back
// before its reply) and runs the media session followed by
// end_media_session. Fails with the error that ended the connection; a busy
// reply and a Bye end it without one. Everything it owns is closed when it returns.
Result<void> handle_connection(std::shared_ptr<CoreState> core, UniqueFd socket, HandshakeSlot slot = {});

}  // namespace merovane
