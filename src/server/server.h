#pragma once

#include <memory>

#include "base/fd.h"

namespace merovane {

struct CoreState;

// Starts the detached thread "server" running accept_loop on `listener`. A
// thread that cannot be started ends the program with "spawn server: ...".
void spawn_server(std::shared_ptr<CoreState> core, UniqueFd listener);

// Accepts connections forever, each on its own detached "session" thread
// (no limit). A failed accept is retried after a short pause, so that a
// lasting failure such as running out of descriptors does not spin a core.
[[noreturn]] void accept_loop(std::shared_ptr<CoreState> core, UniqueFd listener);

// Body of a "session" thread: handle_connection, then one info line
// "connection {peer} ended: {error}" when it ended with an error.
void session_thread_main(std::shared_ptr<CoreState> core, UniqueFd socket);

}  // namespace merovane
