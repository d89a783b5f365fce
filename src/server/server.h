#pragma once

#include <memory>

#include "base/fd.h"
#include "base/rate_limit.h"
#include "base/result.h"
#include "server/handshake_slots.h"

namespace merovane {

struct CoreState;

// Raises the soft limit on open descriptors to the hard limit, so that the
// connections the program accepts are bounded by the system's ceiling and
// not by the common default of 1024. Fails with the system's error.
Result<void> raise_open_file_limit();

// Raises the open-file limit, then starts the detached thread "server"
// running accept_loop on `listener` with the bound on connections awaiting
// their Hello that the limit allows. A thread that cannot be started ends
// the program with "spawn server: ...".
void spawn_server(std::shared_ptr<CoreState> core, UniqueFd listener);

// Accepts connections forever, each on its own detached "session" thread,
// while `slots` has a place for it among those awaiting their Hello; a
// connection it has none for is closed at once. A failed accept is retried after a
// short pause, so that a lasting failure such as running out of descriptors
// does not spin a core.
[[noreturn]] void accept_loop(std::shared_ptr<CoreState> core, UniqueFd listener,
                              HandshakeSlots slots = HandshakeSlots());

// How often a connection's end may be logged: the process's one limit.
RateLimit& ended_connection_lines();

// Body of a "session" thread: handle_connection, then one info line
// "connection {peer} ended: {error}" when it ended with an error: at most 50
// at once and 10 a second after that, the next line that goes out telling
// how many were left out.
void session_thread_main(std::shared_ptr<CoreState> core, UniqueFd socket, HandshakeSlot slot = {});

}  // namespace merovane
