// The bubble as the features run it: what it shows, its countdown, "知道了", the status line
// and the warning after a failed "立即远程". The view draws it. UI thread, but `_set_status`,
// `remote_now` and `_show_manual_error`.

#include <algorithm>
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

void AnchorFeatures::show_bubble(const std::string& machine, const Json& countdown, const std::string& message,
                                 const std::string& priority, bool offline) {
  try {
    // A bubble replaced before "知道了" leaves its alert unhandled; the new one says how many.
    int unhandled = view && view->bubble_open() ? bubble_unhandled + 1 : 0;
    close_bubble();
    if (!view) throw std::runtime_error("没有显示气泡的界面");

    // Countdown as a whole number; a countdown that is not a number counts as 0.
    int seconds = static_cast<int>(std::clamp<std::int64_t>(common::to_whole_number(countdown).value_or(0), 0, 1'000'000'000));
    BubbleContent content;
    content.machine = machine;
    content.heading = (common::ascii_lower(priority) == "high" ? "紧急报警" : "接收报警") + std::string("：") + machine;
    content.message = message.empty() ? "检测到需要处理的弹窗" : message;
    content.status = offline ? "设备离线，无法远程" : "远程状态：等待处理";
    content.remaining = "剩余 " + std::to_string(seconds) + " 秒";
    content.unhandled = unhandled;
    content.remote_button = !offline;
    view->open_bubble(content);

    bubble_machine = machine;
    bubble_unhandled = unhandled;
    bubble_countdown = seconds;
    view->schedule_tick();
  } catch (...) {
    try {
      common::logger(common::kAnchorLogger)->error("显示主播接收端气泡失败\n{}", common::describe_current_exception());
    } catch (...) {
    }
  }
}

void AnchorFeatures::_bubble_tick() {
  if (!view || !view->bubble_open()) return;
  bubble_countdown = std::max(bubble_countdown - 1, 0);
  view->set_remaining_line(remaining_text(bubble_countdown));
  view->schedule_tick();
}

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
  try {
    mark_handled(bubble_machine);
  } catch (...) {
    common::log_current_exception(common::kAnchorLogger, "结束远程会话");
  }
  bubble_unhandled = 0;
  if (on_bubble_acknowledged) {
    try {
      on_bubble_acknowledged(bubble_machine);
    } catch (...) {
      common::log_current_exception(common::kAnchorLogger, "报警已处理的通知");
    }
  }
  close_bubble();
}

void AnchorFeatures::close_bubble() {
  if (view) view->close_bubble();
}

void AnchorFeatures::show_status_text(const std::string& text, const std::string& machine) {
  if (!view || !view->bubble_open()) return;
  if (!machine.empty() && machine != bubble_machine) return;  // about another machine
  view->set_status_line(text);
}

void AnchorFeatures::remote_now(const std::string& machine) {
  start_background([machine](AnchorFeatures& self) { self.auto_open_remote(machine, true); });
}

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
