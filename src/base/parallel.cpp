#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/thread.h"

namespace merovane {

namespace {

constexpr std::size_t kDefaultParticipants = 4;
// Claims are kept small, a quarter of a grain and at most an eighth of a
// participant's share: a helper that the scheduler preempts holds up the job
// by the items it has claimed and not finished, and a busy machine preempts
// often. Smaller still would make the shared counter the bottleneck.
constexpr std::size_t kClaimsPerGrain = 4;
constexpr std::size_t kClaimsPerParticipant = 8;

std::size_t default_participants() {
  const std::size_t cores = std::thread::hardware_concurrency();
  if (cores <= 1) return 1;
  // Leave a core to the rest of the program (decoder, sessions, the shell).
  return std::clamp<std::size_t>(cores - 1, 1, kDefaultParticipants);
}

std::atomic<std::size_t> g_limit{0};  // 0 until first read: the default

void run_serial(std::size_t count, ParallelBody body, void* context) {
  for (std::size_t i = 0; i < count; ++i) body(context, i);
}

// How many helpers pay off on this machine at the moment. On a loaded
// machine helpers can make a job slower than running it alone: a helper
// preempted while it holds claimed items makes the caller wait for it, and
// waking one can hand the caller's core to it. So after every job the caller
// checks whether it paid: the job must have taken under 4/5 of what the
// caller's own pace (its time per item) says the whole job would take alone.
// A job that did not pay halves the helpers; four in a row that paid at the
// limit give one back (slow to trust, quick to doubt: one preempted helper
// costs more than a missing one gains). With none left, a job now and then
// tries one, and the pool starts again from one if it pays; each failed try
// doubles the wait for the next (8 jobs up to 256), so a machine that stays
// overloaded pays for almost none.
class HelperBudget {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit HelperBudget(std::size_t max) : max_(max), allowed_(max) {}

  // Helpers the next job may wake (0: run it serially), out of `wanted`.
  std::size_t grant(std::size_t wanted) {
    if (allowed_ != 0) return std::min(wanted, allowed_);
    if (++serial_jobs_ < probe_interval_) return 0;
    serial_jobs_ = 0;
    return std::min<std::size_t>(wanted, 1);
  }

  // `used` helpers ran a job of `count` items in `total`; the caller itself
  // ran `own_items` of them in `own_time`.
  void record(std::size_t used, std::size_t count, std::size_t own_items, Duration own_time,
              Duration total) {
    // Alone: own_time / own_items * count. Paid: total < 4/5 of that.
    const bool paid = own_items == 0 || total * 5 * static_cast<Duration::rep>(own_items) <
                                            own_time * 4 * static_cast<Duration::rep>(count);
    const bool probe = allowed_ == 0;
    if (!paid) {
      allowed_ = std::min(allowed_, used / 2);
      paid_streak_ = 0;
      if (probe) probe_interval_ = std::min(probe_interval_ * 2, kMaxProbeInterval);
    } else if (probe) {
      allowed_ = 1;
      probe_interval_ = kMinProbeInterval;
    } else if (used >= allowed_ && ++paid_streak_ >= kStreakToGrow) {
      allowed_ = std::min(max_, used + 1);
      paid_streak_ = 0;
    }
  }

 private:
  static constexpr std::size_t kStreakToGrow = 4;
  static constexpr std::size_t kMinProbeInterval = 8;
  static constexpr std::size_t kMaxProbeInterval = 256;
  std::size_t max_;
  std::size_t allowed_;
  std::size_t serial_jobs_ = 0;
  std::size_t paid_streak_ = 0;
  std::size_t probe_interval_ = kMinProbeInterval;
};

// Helpers sleep on a condition variable between jobs rather than spinning:
// spinning workers are what makes a busy machine slow for everyone.
class Pool {
 public:
  explicit Pool(std::size_t helpers) : budget_(helpers) {
    for (std::size_t i = 0; i < helpers; ++i) {
      auto handle = spawn_thread(
          "frame-pool-" + std::to_string(i), [this] { helper_loop(); }, 256 * 1024);
      if (!handle.ok()) break;  // fewer helpers; the caller always takes part
      handle->detach();
      ++helpers_;
    }
  }

  std::size_t helpers() const { return helpers_; }

  // False when another job holds the pool or helpers do not pay off at the
  // moment; the caller then runs serially.
  bool run(std::size_t count, std::size_t batch, std::size_t helpers_wanted, ParallelBody body,
           void* context) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    {
      MutexLock lock(mutex_);
      if (busy_) return false;
      helpers_wanted = budget_.grant(helpers_wanted);
      if (helpers_wanted == 0) return false;
      busy_ = true;
      body_ = body;
      context_ = context;
      count_ = count;
      batch_ = batch;
      next_.store(0, std::memory_order_relaxed);
      wanted_ = helpers_wanted;
      joined_ = 0;
      ++generation_;
    }
    for (std::size_t i = 0; i < helpers_wanted; ++i) wake_.notify_one();
    const Clock::time_point own_start = Clock::now();
    const std::size_t own_items = work(body, context, count, batch);
    const Clock::time_point own_done = Clock::now();
    MutexLock lock(mutex_);
    wanted_ = 0;  // latecomers must not touch a job whose items are all claimed
    while (active_ != 0) idle_.wait(lock);
    const Clock::time_point end = Clock::now();
    budget_.record(helpers_wanted, count, own_items, own_done - own_start, end - start);
    busy_ = false;
    return true;
  }

 private:
  // Runs claims until none are left; returns how many items it ran.
  std::size_t work(ParallelBody body, void* context, std::size_t count, std::size_t batch) {
    std::size_t done = 0;
    for (;;) {
      const std::size_t first = next_.fetch_add(batch, std::memory_order_relaxed);
      if (first >= count) return done;
      const std::size_t end = std::min(count, first + batch);
      for (std::size_t i = first; i < end; ++i) body(context, i);
      done += end - first;
    }
  }

  void helper_loop() {
    std::uint64_t seen = 0;
    MutexLock lock(mutex_);
    for (;;) {
      while (generation_ == seen || joined_ >= wanted_) wake_.wait(lock);
      seen = generation_;
      ++joined_;
      ++active_;
      const ParallelBody body = body_;
      void* const context = context_;
      const std::size_t count = count_;
      const std::size_t batch = batch_;
      lock.unlock();
      work(body, context, count, batch);
      lock.lock();
      if (--active_ == 0) idle_.notify_one();
    }
  }

  Mutex mutex_;
  CondVar wake_;
  CondVar idle_;
  std::size_t helpers_ = 0;
  bool busy_ GUARDED_BY(mutex_) = false;
  HelperBudget budget_ GUARDED_BY(mutex_);  // used only by the job holding busy_
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
  ParallelBody body_ GUARDED_BY(mutex_) = nullptr;
  void* context_ GUARDED_BY(mutex_) = nullptr;
  std::size_t count_ GUARDED_BY(mutex_) = 0;
  std::size_t batch_ GUARDED_BY(mutex_) = 1;
  std::size_t wanted_ GUARDED_BY(mutex_) = 0;
  std::size_t joined_ GUARDED_BY(mutex_) = 0;
  std::size_t active_ GUARDED_BY(mutex_) = 0;
  // On a cache line of its own, so that claims do not bounce the lock's line.
  alignas(64) std::atomic<std::size_t> next_{0};
};

Pool& pool() {
  // Never destroyed: helpers are detached and may still sleep at exit.
  static Pool* const p = new Pool(default_participants() - 1);
  return *p;
}

}  // namespace

std::size_t parallel_limit() {
  const std::size_t v = g_limit.load(std::memory_order_relaxed);
  return v != 0 ? v : default_participants();
}

void set_parallel_limit(std::size_t participants) {
  g_limit.store(std::clamp<std::size_t>(participants, 1, default_participants()),
                std::memory_order_relaxed);
}

void parallel_for_raw(std::size_t count, std::size_t grain, ParallelBody body, void* context) {
  if (count == 0) return;
  const std::size_t by_grain = count / std::max<std::size_t>(grain, 1);
  const std::size_t participants = std::min(parallel_limit(), by_grain);
  if (participants <= 1) return run_serial(count, body, context);
  Pool& p = pool();
  const std::size_t helpers = std::min(participants - 1, p.helpers());
  const std::size_t batch = std::max<std::size_t>(
      1, std::min(grain / kClaimsPerGrain, count / (participants * kClaimsPerParticipant)));
  if (helpers == 0 || !p.run(count, batch, helpers, body, context))
    run_serial(count, body, context);
}

}  // namespace merovane
