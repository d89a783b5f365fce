#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "server/peer_address.h"

namespace merovane {

// Connections that have not sent their Hello yet are bounded, so that peers
// that connect and stay silent cannot take every descriptor and thread of
// the program. Phones hold two connections each and hand their Hello over at
// once.
inline constexpr std::size_t kMaxPendingHandshakes = 512;

// The bound for a process allowed `open_files` descriptors: at most
// kMaxPendingHandshakes, and low enough that the descriptors those
// connections hold (three each) leave room for the phones and the rest of
// the program.
std::size_t pending_handshake_limit(std::size_t open_files);

// The places one address may hold of `limit`: an eighth, between 8 and 64,
// so that a crowd from one host leaves the others room.
std::size_t pending_share(std::size_t limit);

// The address whose share a peer draws on: every loopback address (the
// phones forwarded over USB and every local program) is one, "loopback";
// any other is its IP address.
std::string share_key(const PeerAddress& peer);

class HandshakeSlots;

// One connection's place among those awaiting their Hello; the place is
// given back by release() or when dropped. An empty slot holds none. Its
// connection's socket must stay open while it holds the place: the
// listener may shut that socket down to make room.
class HandshakeSlot {
 public:
  HandshakeSlot() = default;
  HandshakeSlot(HandshakeSlot&& other) noexcept
      : table_(std::move(other.table_)), id_(other.id_), taken_at_(other.taken_at_) {}
  HandshakeSlot& operator=(HandshakeSlot&& other) noexcept {
    if (this != &other) {
      release();
      table_ = std::move(other.table_);
      id_ = other.id_;
      taken_at_ = other.taken_at_;
    }
    return *this;
  }
  ~HandshakeSlot() { release(); }

  void release();
  // When the connection arrived; none for an empty slot.
  std::optional<MonoTime> taken_at() const { return taken_at_; }

 private:
  friend class HandshakeSlots;
  struct Table;
  HandshakeSlot(std::shared_ptr<Table> table, std::uint64_t id, MonoTime taken_at)
      : table_(std::move(table)), id_(id), taken_at_(taken_at) {}

  std::shared_ptr<Table> table_;
  std::uint64_t id_ = 0;
  std::optional<MonoTime> taken_at_;
};

// The places of one listener, `limit` in all and `share` for any one
// address. Used by the accept thread alone; places are given back from any.
// Copies share their places.
class HandshakeSlots {
 public:
  explicit HandshakeSlots(std::size_t limit = kMaxPendingHandshakes);
  HandshakeSlots(std::size_t limit, std::size_t share);

  // A place for the connection on `socket` from `peer`, arrived `now`, or
  // nothing when the
  // peer's address holds its share already. When every place is taken, the
  // address holding the most (of those, the one waiting longest) gives up
  // its oldest (that socket is shut down,
  // which ends its wait for the Hello), as long as it holds more than the
  // newcomer's; otherwise nothing.
  std::optional<HandshakeSlot> try_take(const PeerAddress& peer, int socket, MonoTime now);

  // Places taken in all, and by the address of `peer`.
  std::size_t taken() const;
  std::size_t taken_by(const PeerAddress& peer) const;

 private:
  std::size_t limit_;
  std::size_t share_;
  std::shared_ptr<HandshakeSlot::Table> table_;
};

}  // namespace merovane
