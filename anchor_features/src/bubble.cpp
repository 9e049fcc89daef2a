// The bubble as the features run it: what it shows, its countdown, "知道了", the status line
// and the warning after a failed "立即远程". The view draws it. UI thread, but `_set_status`,
// `remote_now` and `_show_manual_error`.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "anchor_features/anchor_features.h"
#include "common/background.h"
#include "common/logging.h"

namespace anchor_features {

using common::Json;

namespace {

std::string remaining_text(int seconds) {
  if (seconds > 0) return "剩余 " + std::to_string(seconds) + " 秒";
  return "已超时，请立即处理";
}

}  // namespace

// Either opens a bubble at once or puts the alert in line behind the one shown. Errors are logged
// and go no further, so the UI task that runs this does not fail.
void AnchorFeatures::show_bubble(const std::string& machine, const Json& countdown, const std::string& message,
                                 const std::string& priority, bool offline, long long alert_id) {
  try {
    BubbleAlert alert;
    // An id of 0 means none was assigned yet, so the next one is drawn from the counter on_alert
    // also uses.
    alert.id = alert_id != 0 ? alert_id : ++last_alert_id_;
    alert.machine = machine;
    alert.message = message;
    alert.priority = priority;
    alert.offline = offline;
    // Countdown as a whole number; a countdown that is not a number counts as 0.
    alert.countdown = static_cast<int>(std::clamp<std::int64_t>(common::to_whole_number(countdown).value_or(0), 0, 1'000'000'000));
    // Taken before queueing, so that time spent in line counts against the countdown.
    alert.arrived_s = timing.now_s();
    alert.status = offline ? "设备离线，无法远程" : "远程状态：等待处理";

    // Both the view and the stored alert must agree that something is shown; a bubble closed from
    // outside can leave `bubble_alert` set.
    if (view && view->bubble_open() && bubble_alert) {
      // The alert shown stays until it is handled; this one waits its turn.
      common::logger(common::kAnchorLogger)->info("报警 #{} {} 排在气泡中，共 {} 条等待", alert.id, alert.machine, bubble_waiting.size() + 1);
      bubble_waiting.push_back(std::move(alert));
      view->set_waiting(static_cast<int>(bubble_waiting.size()));
      return;
    }
    bubble_waiting.clear();  // a bubble closed from outside leaves nothing in line
    open_alert(std::move(alert));
  } catch (...) {
    try {
      common::logger(common::kAnchorLogger)->error("显示主播接收端气泡失败\n{}", common::describe_current_exception());
    } catch (...) {
    }
  }
}

// Replaces whatever is shown with this alert. `bubble_alert` is cleared first and set again only
// after the view has opened the bubble, so a throw on the way leaves no alert marked as shown.
void AnchorFeatures::open_alert(BubbleAlert alert) {
  if (view) view->close_bubble();
  bubble_alert.reset();
  if (!view) throw std::runtime_error("没有显示气泡的界面");

  // Its own countdown, running since it arrived, also while it waited.
  const double waited_s = std::max(0.0, timing.now_s() - alert.arrived_s);
  // A countdown of 30 that waited 12.7 s starts at 30 - 12 = 18; one that waited 45 s starts at 0.
  const int seconds = static_cast<int>(std::max<double>(0, alert.countdown - std::floor(waited_s)));
  BubbleContent content;
  content.machine = alert.machine;
  content.heading = (common::ascii_lower(alert.priority) == "high" ? "紧急报警" : "接收报警") + std::string("：") + alert.machine;
  content.message = alert.message.empty() ? "检测到需要处理的弹窗" : alert.message;
  content.status = alert.status;
  content.retry = alert.retry;
  content.remaining = "剩余 " + std::to_string(seconds) + " 秒";
  content.unhandled = static_cast<int>(bubble_waiting.size());
  content.remote_button = !alert.offline;
  view->open_bubble(content);

  bubble_machine = alert.machine;
  bubble_countdown = seconds;
  common::logger(common::kAnchorLogger)->info("气泡显示报警 #{} {}，剩余 {} 秒，另有 {} 条等待", alert.id, alert.machine, seconds,
                                              bubble_waiting.size());
  // Moved last, since the lines above still read `alert`.
  bubble_alert = std::move(alert);
  view->schedule_tick();
}

// Each tick asks for the next one, so the chain ends by itself once the bubble is closed. At 0 it
// keeps running and shows the overdue text.
void AnchorFeatures::_bubble_tick() {
  if (!view || !view->bubble_open()) return;
  bubble_countdown = std::max(bubble_countdown - 1, 0);
  view->set_remaining_line(remaining_text(bubble_countdown));
  view->schedule_tick();
}

// Finishes the alert in `bubble_alert` without touching the view. mark_handled takes its id off
// the open alerts, so a delayed remote opening for it no longer runs; then the listener is told,
// even if mark_handled failed.
void AnchorFeatures::handle_shown() {
  if (!bubble_alert) return;
  // Copied and cleared before the calls below, so a second call finds nothing and the alert is not
  // handled twice.
  const BubbleAlert done = *bubble_alert;
  bubble_alert.reset();
  common::logger(common::kAnchorLogger)->info("报警 #{} {} 已处理", done.id, done.machine);
  try {
    mark_handled(done.machine, done.id);
  } catch (...) {
    common::log_current_exception(common::kAnchorLogger, "结束远程会话");
  }
  if (on_bubble_acknowledged) {
    try {
      on_bubble_acknowledged(done.machine, done.id);
    } catch (...) {
      common::log_current_exception(common::kAnchorLogger, "报警已处理的通知");
    }
  }
}

// Silences the alarm and speech, finishes the shown alert, then moves on to the next in line. The
// steps are guarded separately, so a failure to stop the sound does not keep the alert from being
// handled.
void AnchorFeatures::_acknowledge() {
  try {
    app->_alert_stop().set();
    app->_stop_alarm();
  } catch (...) {
  }
  try {
    main_shell::utils::speak_stop();
  } catch (...) {
  }
  handle_shown();
  if (!bubble_waiting.empty()) {
    BubbleAlert next = std::move(bubble_waiting.front());
    bubble_waiting.pop_front();
    try {
      open_alert(std::move(next));
      return;
    } catch (...) {
      common::log_current_exception(common::kAnchorLogger, "显示下一条报警");
    }
  }
  // Reached when nothing waits or the next alert could not be shown.
  close_bubble();
}

void AnchorFeatures::_acknowledge_all() {
  // Taken out of the line first; otherwise _acknowledge would open the next alert instead of
  // closing the bubble.
  std::deque<BubbleAlert> rest = std::move(bubble_waiting);
  // A moved-from deque has no guaranteed content, so it is emptied explicitly.
  bubble_waiting.clear();
  _acknowledge();  // the one shown; nothing waits behind it now
  for (auto& alert : rest) {
    // handle_shown reads its alert from this slot, so each waiting one passes through it without a
    // bubble being opened. With one shown and three waiting, four alerts are reported as handled.
    bubble_alert = std::move(alert);
    handle_shown();
  }
}

// Drops the shown and waiting alerts without marking them handled, so nothing is reported to
// `on_bubble_acknowledged`.
void AnchorFeatures::close_bubble() {
  if (view) view->close_bubble();
  bubble_alert.reset();
  bubble_waiting.clear();
}

void AnchorFeatures::show_status_text(const std::string& text, const std::string& machine, bool retry) {
  // An empty machine name addresses every alert.
  auto applies = [&](const BubbleAlert& a) { return machine.empty() || a.machine == machine; };
  for (auto& alert : bubble_waiting) {
    if (applies(alert)) {
      // Kept with the waiting alert, so open_alert shows the latest status when its turn comes.
      alert.status = text;
      alert.retry = retry;
    }
  }
  if (!view || !view->bubble_open() || !bubble_alert || !applies(*bubble_alert)) return;
  bubble_alert->status = text;
  bubble_alert->retry = retry;
  view->set_status_line(text);
  view->set_retry(retry);
}

// Forced, so the duplicate rule and the window limit do not hold it back. It runs in the
// background because opening a session waits for the server.
void AnchorFeatures::remote_now(const std::string& machine) {
  start_background([machine](AnchorFeatures& self) { self.auto_open_remote(machine, true); });
}

// Opens the viewer page again for a session that already exists; only without a record is a new
// session requested.
void AnchorFeatures::retry_open(const std::string& machine) {
  start_background([machine](AnchorFeatures& self) {
    std::optional<RemoteRecord> record;
    {
      // The record is copied under the lock, and the browser is started after releasing it.
      std::lock_guard lock(self._lock);
      for (const auto& [name, r] : self._active_remote) {
        if (name == machine) record = r;
      }
    }
    if (!record) {
      self.auto_open_remote(machine, true);
      return;
    }
    bool opened = self._launch_remote(viewer_url(self.app->cfg().snapshot(), record->sid, record->view, machine));
    {
      std::lock_guard lock(self._lock);
      for (auto& [name, r] : self._active_remote) {
        // The session may have been replaced while the browser was starting; the sid check keeps
        // this result off the newer record.
        if (name == machine && r.sid == record->sid) {
          r.page_opened = opened;
          // With the last text forgotten, the next session check reports its progress even if the
          // wording is the same.
          r.progress.clear();
        }
      }
    }
    // The empty object stands for no server news yet, so the text depends only on whether the page
    // opened.
    auto progress = remote_progress(machine, opened, Json::object());
    self.post_status(progress.text, machine, progress.retry);
  });
}

// Can be called off the UI thread, as open_remote does after a forced opening fails; the warning
// itself is handed over to the UI thread.
void AnchorFeatures::_show_manual_error(const std::string& text) {
  try {
    app->_ui_call(common::owned_task(shared_from_this(), [text](AnchorFeatures& self) {
      if (self.view) self.view->show_warning(text);
    }));
  } catch (...) {
  }
}

void AnchorFeatures::open_settings() {
  if (!view) throw std::runtime_error("没有显示设置窗口的界面");
  view->open_settings();
}

}  // namespace anchor_features
