#pragma once
// Work handed to the UI thread: the host queues the callable and returns at once, from any
// thread, also from the UI thread itself or while a lock is held.

#include <functional>

namespace common {

using UiTask = std::function<void()>;
using UiCall = std::function<void(UiTask)>;

}  // namespace common
