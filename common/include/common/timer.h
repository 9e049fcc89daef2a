#pragma once
// One-shot timers served by one shared timer thread. A timer fires at most once; it can be
// cancelled until it has started to run, and it may also be left alone: dropping the last
// handle does not cancel it. Cancelling releases the action (and what it captured) at once.
// Due actions run as background work (background.h), so after `stop_background_work` no
// timer fires. Delays saturate: anything beyond a century counts as a century.

#include <chrono>
#include <functional>
#include <memory>

namespace common {

class OneShotTimer {
 public:
  using Clock = std::chrono::steady_clock;

  OneShotTimer(std::chrono::milliseconds delay, std::function<void()> action);

  // Arms the timer; a second call does nothing.
  void start();
  // Keeps the action from running. Gives false when it already ran or is running.
  bool cancel();
  bool fired() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace common
