/*
 * Runs a UI task, skipping an empty one and logging whatever it throws.
 */
#include "common/ui_call.h"

#include "common/logging.h"

namespace common {

void run_ui_task(const UiTask& task) noexcept {
  if (!task) return;
  try {
    task();
  } catch (...) {
    log_current_exception("ui", "UI task");
  }
}

}  // namespace common
