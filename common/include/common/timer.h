#pragma once
// One-shot timers served by one shared timer thread. A timer fires at most once; it can be
// cancelled until it has started to run, and it may also be left alone: dropping the last
// handle does not cancel it. The timer thread never keeps the process alive.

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

// Runs `task` on a new detached thread. Exceptions are caught and logged, never propagated.
// Whatever the task touches must be owned by the task (capture shared pointers, not `this`).
void run_detached(std::function<void()> task);

// Runs `fn(target)` on a new detached thread that holds `target` until `fn` returns, so the
// object stays alive even when every other owner lets it go.
template <class T, class Fn>
void run_detached(std::shared_ptr<T> target, Fn fn) {
  run_detached([target = std::move(target), fn = std::move(fn)]() mutable { fn(*target); });
}

}  // namespace common
