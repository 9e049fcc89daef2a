#pragma once
// Work handed to the UI thread: the host queues the callable and returns at once, from any
// thread, also from the UI thread itself or while a lock is held. The host runs each task
// inside `run_ui_task`, so a failing task is logged, never the end of the application.

#include <functional>
#include <memory>
#include <utility>

namespace common {

using UiTask = std::function<void()>;
using UiCall = std::function<void(UiTask)>;

// Runs `task`, logging a failure (type, text and trace) to the logger `ui`. Never throws.
void run_ui_task(const UiTask& task) noexcept;

// A task bound to an owner: when the task runs after the owner is gone it does nothing.
template <class T, class Fn>
UiTask owned_task(const std::shared_ptr<T>& owner, Fn fn) {
  return [weak = std::weak_ptr<T>(owner), fn = std::move(fn)]() mutable {
    if (auto alive = weak.lock()) fn(*alive);
  };
}

}  // namespace common
