#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"

namespace merovane {

// Outcome of a send. On anything but Sent the value is left with the caller.
enum class SendStatus { Sent, Full, Timeout, Disconnected };
// Outcome of a receive that did not produce a value.
enum class RecvStatus { Received, Empty, Timeout, Disconnected };

namespace detail {

// How long an end polls for the other before it sleeps on the condition,
// and for how much of that it only pauses between looks (the other end runs
// on another core) before it gives its core away between them (the other
// end may be waiting for this one).
inline constexpr auto kChannelSpin = std::chrono::microseconds(20);
inline constexpr auto kChannelPause = std::chrono::microseconds(4);

// Whether this thread may run on more than one core: only then can the
// other end go on while this one pauses. Read once per thread.
inline bool may_use_other_cores() {
  thread_local const bool many = [] {
    cpu_set_t set;
    return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
  }();
  return many;
}

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

template <typename T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}
  Mutex mutex;
  CondVar not_empty;
  CondVar not_full;
  std::deque<T> items GUARDED_BY(mutex);
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders GUARDED_BY(mutex) = 0;
  bool receiver_alive GUARDED_BY(mutex) = true;

  bool full() const REQUIRES(mutex) { return capacity != 0 && items.size() >= capacity; }

  // The waits of each end are over: room (or no receiver), values (or no
  // sender left).
  bool room_or_gone() const REQUIRES(mutex) { return !receiver_alive || !full(); }
  bool items_or_gone() const REQUIRES(mutex) { return !items.empty() || senders == 0; }

  // Between two busy ends a wait is often over within microseconds, and a
  // sleep with its wake-up would cost both ends more than that: this polls
  // `over`, with the mutex free between looks, for a short while, never past
  // `deadline`. True when the wait is over; false to sleep. It unlocks
  // through the parameter, which the checks cannot follow.
  bool spin_until(MutexLock& lock, bool (ChannelCore::*over)() const, MonoTime deadline = MonoTime::max())
      REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
    const MonoTime start = mono_now();
    const MonoTime end = std::min(start + kChannelSpin, deadline);
    const auto pause_for = may_use_other_cores() ? kChannelPause : MonoClock::duration::zero();
    for (MonoTime now = start; now < end; now = mono_now()) {
      lock.unlock();
      if (now - start < pause_for) {
        for (int i = 0; i < 32; ++i) cpu_pause();
      } else {
        std::this_thread::yield();
      }
      lock.lock();
      if ((this->*over)()) return true;
    }
    return false;
  }
};

}  // namespace detail

template <typename T>
class Receiver;

// The sending end of a channel. Copyable: the channel counts as disconnected
// for the receiver once every copy is gone.
template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : core_(other.core_) { attach(); }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      core_ = other.core_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  bool valid() const { return core_ != nullptr; }

  // Offers without waiting. Moves from `value` only when it was queued.
  SendStatus try_send(T& value) {
    if (!core_) return SendStatus::Disconnected;
    MutexLock lock(core_->mutex);
    if (!core_->receiver_alive) return SendStatus::Disconnected;
    if (core_->full()) return SendStatus::Full;
    core_->items.push_back(std::move(value));
    lock.unlock();
    core_->not_empty.notify_one();
    return SendStatus::Sent;
  }
  SendStatus try_send(T&& value) { return try_send(value); }

  // Waits at most `timeout` for room. Moves from `value` only when queued.
  SendStatus send_timeout(T& value, std::chrono::nanoseconds timeout) {
    if (!core_) return SendStatus::Disconnected;
    const auto deadline = mono_now() + timeout;
    MutexLock lock(core_->mutex);
    while (core_->receiver_alive && core_->full()) {
      if (core_->not_full.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (core_->receiver_alive && core_->full()) return SendStatus::Timeout;
      }
    }
    if (!core_->receiver_alive) return SendStatus::Disconnected;
    core_->items.push_back(std::move(value));
    lock.unlock();
    core_->not_empty.notify_one();
    return SendStatus::Sent;
  }
  SendStatus send_timeout(T&& value, std::chrono::nanoseconds timeout) {
    return send_timeout(value, timeout);
  }

  // Queues values from the front of `values`, in order, as room allows,
  // waiting at most `timeout` in all for room, with one wake-up of the
  // receiver for all that went in at once. Returns how many were queued
  // (moved from); the caller keeps the rest. `status` is Sent when all went
  // in, else why it stopped short: Timeout or Disconnected.
  std::size_t send_some_timeout(std::span<T> values, std::chrono::nanoseconds timeout, SendStatus& status) {
    status = SendStatus::Disconnected;
    if (!core_) return 0;
    const auto deadline = mono_now() + timeout;
    std::size_t queued = 0;
    std::size_t woken = 0;  // values the receiver has been told of
    bool timed_out = false;
    MutexLock lock(core_->mutex);
    for (;;) {
      if (!core_->receiver_alive) break;
      while (queued < values.size() && !core_->full()) core_->items.push_back(std::move(values[queued++]));
      if (queued == values.size()) {
        status = SendStatus::Sent;
        break;
      }
      if (timed_out) {
        status = SendStatus::Timeout;
        break;
      }
      // The receiver must hear of what is in before this end waits for it.
      if (queued != woken) core_->not_empty.notify_one();
      woken = queued;
      if (core_->spin_until(lock, &detail::ChannelCore<T>::room_or_gone, deadline)) continue;
      timed_out = core_->not_full.wait_until(lock, deadline) == std::cv_status::timeout;
    }
    lock.unlock();
    if (queued != woken) core_->not_empty.notify_one();
    return queued;
  }

  // Waits for room as long as needed; only a gone receiver stops it.
  SendStatus send(T& value) {
    if (!core_) return SendStatus::Disconnected;
    MutexLock lock(core_->mutex);
    while (core_->receiver_alive && core_->full()) core_->not_full.wait(lock);
    if (!core_->receiver_alive) return SendStatus::Disconnected;
    core_->items.push_back(std::move(value));
    lock.unlock();
    core_->not_empty.notify_one();
    return SendStatus::Sent;
  }
  SendStatus send(T&& value) { return send(value); }

  // Messages waiting in the channel now.
  std::size_t len() const {
    if (!core_) return 0;
    MutexLock lock(core_->mutex);
    return core_->items.size();
  }
  // False once the receiver is gone.
  bool connected() const {
    if (!core_) return false;
    MutexLock lock(core_->mutex);
    return core_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }

  void attach() {
    if (!core_) return;
    MutexLock lock(core_->mutex);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    bool last = false;
    {
      MutexLock lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->not_empty.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The receiving end. Move-only; senders see Disconnected once it is gone.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  bool valid() const { return core_ != nullptr; }

  // Blocks until a value arrives; nullopt when every sender is gone and the
  // channel is empty.
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    MutexLock lock(core_->mutex);
    while (core_->items.empty() && core_->senders != 0) core_->not_empty.wait(lock);
    return pop(lock);
  }

  // Waits at most `timeout`. `status` (when given) tells Timeout from
  // Disconnected when nothing is returned.
  std::optional<T> recv_timeout(std::chrono::nanoseconds timeout, RecvStatus* status = nullptr) {
    return recv_until(mono_now() + timeout, status);
  }

  std::optional<T> recv_until(MonoTime deadline, RecvStatus* status = nullptr) {
    if (!core_) return set(status, RecvStatus::Disconnected);
    MutexLock lock(core_->mutex);
    while (core_->items.empty() && core_->senders != 0) {
      if (core_->not_empty.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    if (core_->items.empty() && core_->senders != 0) return set(status, RecvStatus::Timeout);
    auto v = pop(lock);
    if (!v) return set(status, RecvStatus::Disconnected);
    if (status != nullptr) *status = RecvStatus::Received;
    return v;
  }

  // Waits as recv() does for a value, then appends to `out`, front first,
  // that value and those waiting behind it for as long as their `cost`
  // added up stays within `budget`; the first is taken whatever its cost.
  // The places they leave are free for senders at once. Returns false, with
  // `out` unchanged, when every sender is gone and the channel is empty.
  template <typename Cost>
  bool recv_batch(std::vector<T>& out, std::size_t budget, Cost&& cost) {
    if (!core_) return false;
    std::size_t taken = 0;
    {
      MutexLock lock(core_->mutex);
      if (!core_->items_or_gone()) (void)core_->spin_until(lock, &detail::ChannelCore<T>::items_or_gone);
      while (core_->items.empty() && core_->senders != 0) core_->not_empty.wait(lock);
      if (core_->items.empty()) return false;
      std::size_t spent = 0;
      while (!core_->items.empty()) {
        const std::size_t c = cost(core_->items.front());
        if (taken > 0 && (c > budget || spent > budget - c)) break;
        spent += c;
        out.push_back(std::move(core_->items.front()));
        core_->items.pop_front();
        ++taken;
      }
    }
    if (taken == 1) {
      core_->not_full.notify_one();
    } else {
      core_->not_full.notify_all();
    }
    return true;
  }

  // Takes a value if one is waiting.
  std::optional<T> try_recv(RecvStatus* status = nullptr) {
    if (!core_) return set(status, RecvStatus::Disconnected);
    MutexLock lock(core_->mutex);
    if (core_->items.empty()) {
      return set(status, core_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty);
    }
    if (status != nullptr) *status = RecvStatus::Received;
    return pop(lock);
  }

  std::size_t len() const {
    if (!core_) return 0;
    MutexLock lock(core_->mutex);
    return core_->items.size();
  }

  // Drops the receiving end now: queued values are discarded and senders see
  // Disconnected.
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      MutexLock lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->items);
    }
    core_->not_full.notify_all();
    core_.reset();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  static std::optional<T> set(RecvStatus* status, RecvStatus s) {
    if (status != nullptr) *status = s;
    return std::nullopt;
  }

  // Takes the front value, then unlocks `lock` (which holds the channel's
  // mutex) and wakes a waiting sender, so that the sender finds the mutex
  // free. The checks cannot follow an unlock through a parameter, so the body
  // is left to them unchecked; callers are checked to hold the mutex.
  std::optional<T> pop(MutexLock& lock) REQUIRES(core_->mutex) NO_THREAD_SAFETY_ANALYSIS {
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(core_->items.front()));
    core_->items.pop_front();
    lock.unlock();
    core_->not_full.notify_one();
    return v;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A channel holding at most `capacity` values; 0 makes it unbounded.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace merovane
