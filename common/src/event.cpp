#include "common/event.h"

#include "common/duration.h"

namespace common {

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    flag_ = true;
  }
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  flag_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

bool Event::wait_for(std::chrono::milliseconds timeout) const {
  // An absolute deadline on the steady clock, saturated, so the largest durations wait long
  // instead of overflowing into the past.
  auto deadline = saturating_deadline(std::chrono::steady_clock::now(), timeout);
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [this] { return flag_; });
}

void Event::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return flag_; });
}

}  // namespace common
