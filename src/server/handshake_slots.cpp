/*
 * Bounds the connections still waiting for their Hello, in all and per address. Taking a place
 * records it under one mutex in a table that the listener's object and the slots share, so a slot
 * can give its place back from another thread, even after that object is gone. When the table is
 * full, a newcomer may push out the oldest place of the address holding the most.
 */
#include "server/handshake_slots.h"

#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>

#include "base/mutex.h"

namespace merovane {

namespace {

constexpr std::size_t kDescriptorsPerPending = 3;  // the socket, its reader's and its writer's
constexpr std::size_t kDescriptorsKept = 128;      // listener, phones, devices, pipes, children
constexpr std::size_t kMinPendingHandshakes = 16;
constexpr std::size_t kShareDivisor = 8;
constexpr std::size_t kMinShare = 8;
constexpr std::size_t kMaxShare = 64;

}  // namespace

std::size_t pending_handshake_limit(std::size_t open_files) {
  // Compared first because the subtraction is unsigned and would wrap. 1024 open files leave 896,
  // so 298 places; 4096 would give 1322, cut to 512.
  const std::size_t spare = open_files > kDescriptorsKept ? open_files - kDescriptorsKept : 0;
  return std::clamp(spare / kDescriptorsPerPending, kMinPendingHandshakes, kMaxPendingHandshakes);
}

std::size_t pending_share(std::size_t limit) { return std::clamp(limit / kShareDivisor, kMinShare, kMaxShare); }

std::string share_key(const PeerAddress& peer) { return peer.is_loopback() ? "loopback" : peer.ip(); }

struct HandshakeSlot::Table {
  struct Place {
    std::string key;
    int socket = -1;
  };

  // Takes `id` out; false when it had been taken out already.
  bool remove(std::uint64_t id) REQUIRES(mutex) {
    const auto it = places.find(id);
    if (it == places.end()) return false;
    auto& held = by_key[it->second.key];
    held.erase(std::find(held.begin(), held.end(), id));
    // An address without places must leave the map: try_take reads front() of each queue.
    if (held.empty()) by_key.erase(it->second.key);
    places.erase(it);
    return true;
  }

  std::size_t held_by(const std::string& key) const REQUIRES(mutex) {
    const auto it = by_key.find(key);
    return it == by_key.end() ? 0 : it->second.size();
  }

  mutable Mutex mutex;
  std::map<std::uint64_t, Place> places GUARDED_BY(mutex);
  // The ids of each address's places, oldest first.
  std::unordered_map<std::string, std::deque<std::uint64_t>> by_key GUARDED_BY(mutex);
  // Ids only grow, so a smaller id means an earlier arrival.
  std::uint64_t next_id GUARDED_BY(mutex) = 1;
};

void HandshakeSlot::release() {
  if (!table_) return;
  {
    MutexLock lock(table_->mutex);
    table_->remove(id_);
  }
  // Dropped after the unlock, since this may be the last reference and the mutex lives in the
  // table.
  table_.reset();
}

HandshakeSlots::HandshakeSlots(std::size_t limit) : HandshakeSlots(limit, pending_share(limit)) {}

HandshakeSlots::HandshakeSlots(std::size_t limit, std::size_t share)
    : limit_(limit), share_(share), table_(std::make_shared<HandshakeSlot::Table>()) {}

std::optional<HandshakeSlot> HandshakeSlots::try_take(const PeerAddress& peer, int socket, MonoTime now) {
  const std::string key = share_key(peer);
  HandshakeSlot::Table& t = *table_;
  MutexLock lock(t.mutex);
  const std::size_t mine = t.held_by(key);
  if (mine >= share_) return std::nullopt;
  if (t.places.size() >= limit_) {
    // Of those holding the most, the one that has waited longest.
    const auto most = std::max_element(t.by_key.begin(), t.by_key.end(), [](const auto& a, const auto& b) {
      if (a.second.size() != b.second.size()) return a.second.size() < b.second.size();
      // Reversed on purpose: among equal counts the smallest front id has to rank as the maximum.
      return a.second.front() > b.second.front();
    });
    // Strictly more is required: a newcomer holding 2 cannot displace an address that also holds
    // 2. The end case arises with a limit of 0.
    if (most == t.by_key.end() || most->second.size() <= mine) return std::nullopt;
    const std::uint64_t oldest = most->second.front();
    // Its thread gives the place back before it closes the socket, so the
    // descriptor is still that connection's here.
    ::shutdown(t.places.at(oldest).socket, SHUT_RDWR);
    // The evicted slot still carries this id; its later release finds nothing and changes nothing.
    t.remove(oldest);
  }
  const std::uint64_t id = t.next_id++;
  t.places.emplace(id, HandshakeSlot::Table::Place{key, socket});
  t.by_key[key].push_back(id);
  return HandshakeSlot(table_, id, now);
}

std::size_t HandshakeSlots::taken() const {
  MutexLock lock(table_->mutex);
  return table_->places.size();
}

std::size_t HandshakeSlots::taken_by(const PeerAddress& peer) const {
  MutexLock lock(table_->mutex);
  return table_->held_by(share_key(peer));
}

}  // namespace merovane
