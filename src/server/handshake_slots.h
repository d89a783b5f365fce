#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace merovane {

// Connections that have not sent their Hello yet are bounded, so that peers
// that connect and stay silent cannot take every descriptor and thread of
// the program. Phones hold two connections each and hand their Hello over at
// once; past this many the newest connection is closed on arrival.
inline constexpr std::size_t kMaxPendingHandshakes = 512;

// The bound for a process allowed `open_files` descriptors: at most
// kMaxPendingHandshakes, and low enough that the descriptors those
// connections hold (three each) leave room for the phones and the rest of
// the program.
std::size_t pending_handshake_limit(std::size_t open_files);

// One connection's place among those awaiting their Hello; the place is
// given back by release() or when dropped. An empty slot holds none.
class HandshakeSlot {
 public:
  HandshakeSlot() = default;
  explicit HandshakeSlot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  HandshakeSlot(HandshakeSlot&&) noexcept = default;
  HandshakeSlot& operator=(HandshakeSlot&& other) noexcept {
    if (this != &other) {
      release();
      count_ = std::move(other.count_);
    }
    return *this;
  }
  ~HandshakeSlot() { release(); }

  void release() {
    if (count_) count_->fetch_sub(1);
    count_.reset();
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// The places of one listener, `limit` in all.
class HandshakeSlots {
 public:
  explicit HandshakeSlots(std::size_t limit = kMaxPendingHandshakes) : limit_(limit) {}

  // A place, or nothing when all are taken.
  std::optional<HandshakeSlot> try_take();

 private:
  std::size_t limit_;
  std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace merovane
