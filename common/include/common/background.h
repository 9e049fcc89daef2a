#pragma once
// Background work owned by the process: short tasks run on their own threads, which the host
// stops and joins (with a bound) before its `main` returns, so no task or timer action runs
// while the process tears down its statics.
//
// After `stop_background_work`, new tasks and due timer actions are dropped. Task failures are
// caught and logged through the named logger `background`. A process that ends without
// stopping background work stops it (bounded) while its statics are still there.

#include <chrono>
#include <functional>
#include <memory>

namespace common {

// Runs `task` on a background thread; gives false (and drops the task) once background work
// has stopped; throws std::system_error when no thread can be started. Whatever the task
// touches must be owned by the task (capture shared pointers, never `this` of an object that
// may go away).
bool run_background(std::function<void()> task);

// Runs `fn(*target)` on a background thread that holds `target` until `fn` returns.
template <class T, class Fn>
bool run_background(std::shared_ptr<T> target, Fn fn) {
  return run_background([target = std::move(target), fn = std::move(fn)]() mutable { fn(*target); });
}

// Refuses new work, stops the timers and waits up to `bound` for running tasks to end.
// Gives true when every task ended in time. Safe to call more than once.
bool stop_background_work(std::chrono::milliseconds bound);

// True once `stop_background_work` has been called.
bool background_stopped() noexcept;

namespace detail {
// Arranges for background work to be stopped when the process ends without the host having
// done so. `run_background` does it at its first call; a thread that will start background work
// later (the timers') calls it before it exists, so that the arrangement is never first made
// by that thread while the process is already ending.
void stop_background_at_exit();
}  // namespace detail

}  // namespace common
