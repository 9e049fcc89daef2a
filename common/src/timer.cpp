#include "common/timer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

namespace common {

struct OneShotTimer::State {
  std::chrono::milliseconds delay;
  std::function<void()> action;
  // 0 pending, 1 started, 2 cancelled
  std::atomic<int> phase{0};
  std::atomic<bool> armed{false};
};

namespace {

void run_guarded(const std::function<void()>& fn, const char* what) {
  try {
    fn();
  } catch (const std::exception& e) {
    spdlog::error("{} failed: {}", what, e.what());
  } catch (...) {
    spdlog::error("{} failed with an unknown exception", what);
  }
}

class TimerService {
 public:
  static TimerService& instance() {
    // Never destroyed: the detached thread may outlive static destruction at exit.
    static auto* service = new TimerService();
    return *service;
  }

  void schedule(std::shared_ptr<OneShotTimer::State> state) {
    auto due = OneShotTimer::Clock::now() + state->delay;
    {
      std::lock_guard lock(mutex_);
      queue_.emplace(due, std::move(state));
    }
    cv_.notify_one();
  }

 private:
  TimerService() { std::thread([this] { loop(); }).detach(); }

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
      // Actions run on their own thread so a slow one never delays other timers.
      lock.unlock();
      run_detached([state] { run_guarded(state->action, "timer action"); });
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
  // Far-future delays are capped so the due time cannot overflow the clock.
  constexpr std::chrono::milliseconds longest = std::chrono::hours(24 * 365 * 100);
  state_->delay = std::clamp(delay, std::chrono::milliseconds::zero(), longest);
  state_->action = std::move(action);
}

void OneShotTimer::start() {
  if (state_->armed.exchange(true)) return;
  TimerService::instance().schedule(state_);
}

bool OneShotTimer::cancel() {
  int expected = 0;
  return state_->phase.compare_exchange_strong(expected, 2) || expected == 2;
}

bool OneShotTimer::fired() const { return state_->phase.load() == 1; }

void run_detached(std::function<void()> task) {
  std::thread([task = std::move(task)] { run_guarded(task, "background task"); }).detach();
}

}  // namespace common
