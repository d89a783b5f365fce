#include "server/server.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "base/log.h"
#include "base/thread.h"
#include "lib/core_state.h"
#include "server/connection.h"
#include "server/peer_address.h"

namespace merovane {

namespace {

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(10);

}  // namespace

void spawn_server(std::shared_ptr<CoreState> core, UniqueFd listener) {
  auto started = spawn_detached("server", [core = std::move(core), listener = std::move(listener)]() mutable {
    accept_loop(core, std::move(listener));
  });
  if (!started.ok()) fatal("spawn server: " + started.error().message());
}

void accept_loop(std::shared_ptr<CoreState> core, UniqueFd listener) {
  for (;;) {
    UniqueFd socket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket) {
      if (errno != EINTR && errno != ECONNABORTED) sleep_for(kAcceptRetryPause);
      continue;
    }
    // A thread that cannot start costs only this connection: dropping the
    // body closes it.
    (void)spawn_detached("session", [core, socket = std::move(socket)]() mutable {
      session_thread_main(core, std::move(socket));
    });
  }
}

void session_thread_main(std::shared_ptr<CoreState> core, UniqueFd socket) {
  auto peer = peer_address(socket.get());
  const std::string peer_text = peer.ok() ? peer->text() : std::string();
  auto result = handle_connection(std::move(core), std::move(socket));
  if (!result.ok()) log_info(log_target::server, "connection {} ended: {}", peer_text, result.error().message());
}

}  // namespace merovane
