#pragma once
// A flag that threads can set, clear and wait for.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace common {

class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until the flag is set or the time is up; gives the flag.
  bool wait_for(std::chrono::milliseconds timeout) const;
  void wait() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool flag_ = false;
};

}  // namespace common
