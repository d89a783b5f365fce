#pragma once

#include <cstdint>
#include <memory>

#include "base/fd.h"
#include "base/result.h"

namespace merovane {

struct CoreState;

// Receive time-out of a connection until its Hello has been read.
inline constexpr int kHelloTimeoutSeconds = 10;

// Largest first packet: a peer that has not paired yet must not make the PC
// set aside 16 MiB per connection (a Hello is a few hundred bytes).
inline constexpr std::uint32_t kMaxHelloPayload = 65536;

// One accepted connection from its socket options to its end: reads the
// Hello (nothing else first, within 10 s), then runs a transfer connection
// (after pairing and its accept reply), turns a second media connection away
// as busy, or runs the media session followed by end_media_session. Fails
// with the error that ended the connection; a busy reply and a Bye end it
// without one. Everything it owns is closed when it returns.
Result<void> handle_connection(std::shared_ptr<CoreState> core, UniqueFd socket);

}  // namespace merovane
