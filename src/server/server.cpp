#include "server/server.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "base/log.h"
#include "base/thread.h"
#include "core/core_state.h"
#include "server/connection.h"
#include "server/peer_address.h"

namespace merovane {

namespace {

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(10);
constexpr std::size_t kEndedLineBurst = 50;
constexpr auto kEndedLineGap = std::chrono::milliseconds(100);
constexpr int kMaxArenas = 8;

}  // namespace

Result<void> raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return errno_error(errno);
  if (lim.rlim_cur == lim.rlim_max) return ok_result();
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return errno_error(errno);
  return ok_result();
}

void spawn_server(std::shared_ptr<CoreState> core, UniqueFd listener) {
  // Without it the program runs, with fewer connections before accept fails.
  if (auto raised = raise_open_file_limit(); !raised.ok()) {
    log_warn(log_target::server, "open-file limit: {}", raised.error().chain());
  }
  // Every connection thread would otherwise get an arena of its own, up to
  // eight per core, each keeping its first pages resident for good.
  ::mallopt(M_ARENA_MAX, kMaxArenas);
  rlimit files{};
  const std::size_t open_files = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
  HandshakeSlots slots(pending_handshake_limit(open_files));
  auto started = spawn_detached("server", [core = std::move(core), listener = std::move(listener),
                                           slots = std::move(slots)]() mutable {
    accept_loop(core, std::move(listener), std::move(slots));
  });
  if (!started.ok()) fatal("spawn server: " + started.error().message());
}

void accept_loop(std::shared_ptr<CoreState> core, UniqueFd listener, HandshakeSlots slots) {
  for (;;) {
    PeerAddress peer;
    socklen_t len = sizeof peer.storage;
    UniqueFd socket(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer.storage), &len, SOCK_CLOEXEC));
    if (!socket) {
      if (errno != EINTR && errno != ECONNABORTED) sleep_for(kAcceptRetryPause);
      continue;
    }
    auto slot = slots.try_take(peer, socket.get(), core->clock->now());
    if (!slot) continue;  // closed here: the peers already waiting keep their places
    // A thread that cannot start costs only this connection: dropping the
    // body closes it and gives the slot back.
    (void)spawn_detached("session", [core, socket = std::move(socket), slot = std::move(*slot)]() mutable {
      session_thread_main(core, std::move(socket), std::move(slot));
    });
  }
}

RateLimit& ended_connection_lines() {
  static RateLimit lines(kEndedLineBurst, kEndedLineGap);
  return lines;
}

void session_thread_main(std::shared_ptr<CoreState> core, UniqueFd socket, HandshakeSlot slot) {
  auto peer = peer_address(socket.get());
  const std::string peer_text = peer.ok() ? peer->text() : std::string();
  auto result = handle_connection(std::move(core), std::move(socket), std::move(slot));
  if (result.ok()) return;
  // Peers can end connections far faster than anyone reads a log; the
  // rate is one of real time, whatever clock the connections run on.
  std::uint64_t held_back = 0;
  if (!ended_connection_lines().allow(mono_now(), &held_back)) return;
  if (held_back > 0) log_info(log_target::server, "{} more connections ended without a line", held_back);
  log_info(log_target::server, "connection {} ended: {}", peer_text, result.error().chain());
}

}  // namespace merovane
