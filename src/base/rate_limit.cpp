#include "base/rate_limit.h"

#include <algorithm>

namespace merovane {

bool RateLimit::allow(MonoTime now, std::uint64_t* held_back) {
  MutexLock lock(mutex_);
  const auto span = every_ * static_cast<std::int64_t>(burst_);
  // A bucket left alone long enough is full, never fuller.
  const MonoTime start = std::max(full_at_, now);
  if (start + every_ - now > span) {
    ++refused_;
    return false;
  }
  full_at_ = start + every_;
  if (held_back != nullptr) *held_back = refused_;
  refused_ = 0;
  return true;
}

void RateLimit::reset() {
  MutexLock lock(mutex_);
  full_at_ = MonoTime{};
  refused_ = 0;
}

}  // namespace merovane
