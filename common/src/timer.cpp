#include "common/timer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/background.h"
#include "common/duration.h"

namespace common {

struct OneShotTimer::State {
  std::chrono::milliseconds delay{};
  Clock::time_point due{};
  // Only touched by the side that moved `phase` away from pending.
  std::function<void()> action;
  // 0 pending, 1 started, 2 cancelled
  std::atomic<int> phase{0};
  std::atomic<bool> armed{false};
};

namespace {

class TimerService {
 public:
  static TimerService& instance() {
    // Never destroyed: its thread waits on it until the process ends.
    static auto* service = new TimerService();
    return *service;
  }

  void schedule(const std::shared_ptr<OneShotTimer::State>& state) {
    auto due = saturating_deadline(OneShotTimer::Clock::now(), state->delay);
    {
      // `due` is read by `remove` under the same lock.
      std::lock_guard lock(mutex_);
      state->due = due;
      queue_.emplace(due, state);
    }
    cv_.notify_one();
  }

  void remove(const std::shared_ptr<OneShotTimer::State>& state) {
    std::lock_guard lock(mutex_);
    auto [first, last] = queue_.equal_range(state->due);
    for (auto it = first; it != last; ++it) {
      if (it->second == state) {
        queue_.erase(it);
        return;
      }
    }
  }

 private:
  TimerService() {
    detail::stop_background_at_exit();
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto due = queue_.begin()->first;
      if (OneShotTimer::Clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto state = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      int expected = 0;
      if (!state->phase.compare_exchange_strong(expected, 1)) continue;  // cancelled
      auto action = std::move(state->action);
      state->action = nullptr;
      // Actions run as background work, so a slow one never delays other timers and none runs
      // once background work has stopped.
      lock.unlock();
      run_background(std::move(action));
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<OneShotTimer::Clock::time_point, std::shared_ptr<OneShotTimer::State>> queue_;
};

}  // namespace

OneShotTimer::OneShotTimer(std::chrono::milliseconds delay, std::function<void()> action)
    : state_(std::make_shared<State>()) {
  state_->delay = std::max(delay, std::chrono::milliseconds::zero());
  state_->action = std::move(action);
}

void OneShotTimer::start() {
  if (state_->armed.exchange(true)) return;
  if (state_->phase.load() != 0) return;
  TimerService::instance().schedule(state_);
}

bool OneShotTimer::cancel() {
  int expected = 0;
  if (state_->phase.compare_exchange_strong(expected, 2)) {
    // The action and whatever it captured go now, not at the original deadline.
    state_->action = nullptr;
    if (state_->armed.load()) TimerService::instance().remove(state_);
    return true;
  }
  return expected == 2;
}

bool OneShotTimer::fired() const { return state_->phase.load() == 1; }

}  // namespace common
