// The road of an alert: options by type, the hand-over to the UI thread, the automatic remote
// opening now or after the type's delay. Also the clock and timers behind the time rules.

#include <algorithm>
#include <cmath>

#include "anchor_features/anchor_features.h"
#include "common/background.h"
#include "common/duration.h"
#include "common/logging.h"
#include "common/timer.h"

namespace anchor_features {

using common::Json;

namespace {

void start_one_shot(double delay_s, std::function<void()> action) {
  double ms = std::clamp(delay_s * 1000.0, 0.0, static_cast<double>(common::kLongestWait.count()));
  common::OneShotTimer timer(std::chrono::milliseconds(static_cast<std::int64_t>(ms)), std::move(action));
  timer.start();  // left alone: dropping the handle does not cancel it
}

// A countdown given as a number or its text; anything else counts as 0.
int whole_countdown(const Json& countdown) {
  auto n = common::to_whole_number(countdown).value_or(0);
  return static_cast<int>(std::clamp<std::int64_t>(n, 0, 1'000'000'000));
}

}  // namespace

Timing Timing::real() { return Timing{common::wall_seconds, start_one_shot}; }

Timing Timing::scaled(double scale) {
  const double origin = common::wall_seconds();
  return Timing{[origin, scale] { return origin + (common::wall_seconds() - origin) / scale; },
                [scale](double delay_s, std::function<void()> action) { start_one_shot(delay_s * scale, std::move(action)); }};
}

AnchorFeatures::~AnchorFeatures() = default;

void AnchorFeatures::start_background(std::function<void(AnchorFeatures&)> fn) {
  common::run_background(shared_from_this(), std::move(fn));
}

void AnchorFeatures::start_timer(double delay_s, std::function<void(AnchorFeatures&)> fn) {
  std::weak_ptr<AnchorFeatures> weak = weak_from_this();
  timing.start_timer(delay_s, [weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  });
}

long long AnchorFeatures::on_alert(const std::string& machine, const Json& countdown, const std::string& message,
                                   const std::string& priority, bool offline, const Json& alert_key, long long alert_id) {
  if (!enabled) return 0;
  const long long id = alert_id != 0 ? alert_id : ++last_alert_id_;
  AlertOptions options = alert_options(alert_key);
  if (options.silent) return id;
  {
    // Open until handled: a delayed or queued opening for it runs only meanwhile.
    std::lock_guard lock(_lock);
    if (_open_alerts.size() >= kMaxOpenAlerts) _open_alerts.erase(_open_alerts.begin());
    _open_alerts.emplace_back(id, machine);
  }

  // Not guarded: a failing hand-over reaches the caller and no remote view is opened.
  std::string mode = common::ascii_lower(options.display_mode.empty() ? "bubble" : options.display_mode);
  if (mode == "fullscreen") {
    int seconds = whole_countdown(countdown);
    app->_ui_call(common::owned_task(shared_from_this(), [machine, seconds, message](AnchorFeatures& self) {
      self.app->_show_alert_window(machine, seconds, message);
    }));
  } else {
    app->_ui_call(common::owned_task(shared_from_this(), [=](AnchorFeatures& self) {
      self.show_bubble(machine, countdown, message, priority, offline, id);
    }));
  }

  if (!offline && options.remote) {
    auto open = [machine, id](AnchorFeatures& self) {
      if (!self.alert_open(id)) {
        common::logger(common::kAnchorLogger)->info("{} 的报警已处理，不再自动打开远程页面", machine);
        return;
      }
      self.auto_open_remote(machine);
    };
    if (options.remote_delay > 0) {
      // The delay keeps its whole-number rule; a timer waits one day at most.
      constexpr std::int64_t kLongestRemoteDelayS = 24 * 60 * 60;
      auto delay_s = std::min<std::int64_t>(options.remote_delay, kLongestRemoteDelayS);
      start_timer(static_cast<double>(delay_s), open);
    } else {
      start_background(open);
    }
  }
  return id;
}

void AnchorFeatures::_set_status(const std::string& text, const std::string& machine) { post_status(text, machine, false); }

void AnchorFeatures::post_status(const std::string& text, const std::string& machine, bool retry) {
  try {
    app->_ui_call(common::owned_task(shared_from_this(), [text, machine, retry](AnchorFeatures& self) {
      self.show_status_text(text, machine, retry);
    }));
  } catch (...) {
    // The status line is a courtesy; a lost update changes nothing else.
  }
}

}  // namespace anchor_features
