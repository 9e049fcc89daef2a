// The bubble: a small frameless window in the bottom-right corner of the screen with the
// alert's heading, message, status line, countdown and two buttons. UI thread only.

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "anchor_features/anchor_features.h"
#include "common/logging.h"
#include "style.h"

namespace anchor_features {

using common::Json;
using ui::q;

namespace {

constexpr int kWidth = 430;
constexpr int kHeight = 210;
constexpr int kTickMs = 1000;

// Above 0 this gives the seconds left, so 5 yields "剩余 5 秒"; at 0 it gives the overdue text.
// _bubble_tick calls it on each tick, so the line switches on the tick that reaches 0.
QString remaining_text(int seconds) {
  if (seconds > 0) return QStringLiteral("剩余 %1 秒").arg(seconds);
  return QStringLiteral("已超时，请立即处理");
}

QLabel* line(QWidget* parent, const QString& text, const char* colour, int points, bool bold) {
  auto* label = new QLabel(text, parent);
  ui::colours(label, "#ffffff", colour);
  label->setFont(ui::yahei(points, bold));
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

}  // namespace

// Builds a new window for each alert instead of refilling the open one. The members are set only
// after the window is complete and shown. An exception is logged here and does not reach the
// caller.
void AnchorFeatures::show_bubble(const std::string& machine, const Json& countdown, const std::string& message,
                                 const std::string& priority, bool offline) {
  try {
    // A bubble replaced before "知道了" leaves its alert unhandled; the new one says how many.
    int unhandled = bubble_win.isNull() ? 0 : bubble_unhandled + 1;
    // Must follow the count above, because it clears bubble_win, which the count tests. If the
    // open bubble already reports 2 unhandled alerts, the new one reports 3; with no bubble open
    // it reports 0.
    close_bubble();

    auto* win = new QWidget(app->root(), Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    win->setObjectName(QStringLiteral("anchor_bubble"));
    win->setAttribute(Qt::WA_DeleteOnClose);
    ui::fill(win, "#0f172a");
    win->setFixedSize(kWidth, kHeight);
    QRect screen = QGuiApplication::primaryScreen() != nullptr ? QGuiApplication::primaryScreen()->geometry() : QRect();
    // Leaves 24 pixels at the right and 70 at the bottom: on a 1920 x 1080 screen the window goes
    // to x = 1920 - 430 - 24 = 1466 and y = 1080 - 210 - 70 = 800.
    win->move(screen.width() - kWidth - 24, screen.height() - kHeight - 70);

    auto* outer = new QVBoxLayout(win);
    outer->setContentsMargins(2, 2, 2, 2);
    // The 2-pixel margin of the outer layout lets the window's dark fill show around this white
    // body as a border.
    auto* body = new QWidget(win);
    ui::fill(body, "#ffffff");
    outer->addWidget(body);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(18, 14, 18, 14);
    column->setSpacing(0);

    // Countdown as a whole number; a countdown that is not a number counts as 0.
    int seconds = static_cast<int>(std::clamp<std::int64_t>(common::to_whole_number(countdown).value_or(0), 0, 1'000'000'000));

    QString heading = common::ascii_lower(priority) == "high" ? QStringLiteral("紧急报警") : QStringLiteral("接收报警");
    auto* title = line(body, heading + QStringLiteral("：") + q(machine), "#b91c1c", 15, true);
    title->setObjectName(QStringLiteral("heading"));
    column->addWidget(title);

    auto* text = line(body, message.empty() ? QStringLiteral("检测到需要处理的弹窗") : q(message), "#0f172a", 10, false);
    text->setObjectName(QStringLiteral("message"));
    text->setWordWrap(true);
    text->setContentsMargins(0, 0, 390 - 380, 0);  // the body is 390 wide; the text wraps at 380
    column->addSpacing(8);
    column->addWidget(text);
    column->addSpacing(4);

    auto* status = line(body, offline ? QStringLiteral("设备离线，无法远程") : QStringLiteral("远程状态：等待处理"), "#64748b", 9,
                        false);
    status->setObjectName(QStringLiteral("status"));
    column->addWidget(status);

    auto* remaining = line(body, QStringLiteral("剩余 %1 秒").arg(seconds), "#dc2626", 18, true);
    remaining->setObjectName(QStringLiteral("remaining"));
    column->addSpacing(8);
    column->addWidget(remaining);
    column->addSpacing(4 + 6);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* pending = line(body, QStringLiteral("还有 %1 条未处理").arg(unhandled), "#b45309", 9, true);
    pending->setObjectName(QStringLiteral("unhandled"));
    pending->setVisible(unhandled > 0);
    row->addWidget(pending);
    row->addStretch(1);
    // The button and timer handlers hold the features weakly, so an open bubble does not keep them
    // alive; once they are gone a click or tick does nothing.
    std::weak_ptr<AnchorFeatures> weak = weak_from_this();
    if (!offline) {
      auto* remote = new QPushButton(QStringLiteral("立即远程"), body);
      remote->setObjectName(QStringLiteral("remote_now"));
      remote->setStyleSheet(ui::flat_button_style("#0ea5e9", 16, 7));
      remote->setFont(ui::yahei(10, true));
      remote->setCursor(Qt::PointingHandCursor);
      // The machine name is captured by value, so the click still names this bubble's machine
      // after bubble_machine has moved on to another alert.
      QObject::connect(remote, &QPushButton::clicked, body, [weak, machine] {
        if (auto self = weak.lock()) {
          self->start_background([machine](AnchorFeatures& features) { features.auto_open_remote(machine, true); });
        }
      });
      row->addWidget(remote);
      row->addSpacing(8);
    }
    auto* done = new QPushButton(QStringLiteral("知道了"), body);
    done->setObjectName(QStringLiteral("acknowledge"));
    done->setStyleSheet(ui::flat_button_style("#334155", 16, 7));
    done->setFont(ui::yahei(10, true));
    done->setCursor(Qt::PointingHandCursor);
    QObject::connect(done, &QPushButton::clicked, body, [weak] {
      if (auto self = weak.lock()) self->_acknowledge();
    });
    row->addWidget(done);
    column->addLayout(row);
    column->addStretch(1);

    // Fires once; _bubble_tick starts it again after each tick. As a child of the window it is
    // destroyed together with it.
    auto* timer = new QTimer(win);
    timer->setSingleShot(true);
    timer->setInterval(kTickMs);
    QObject::connect(timer, &QTimer::timeout, win, [weak] {
      if (auto self = weak.lock()) self->_bubble_tick();
    });

    win->show();
    // From here on ticks, status texts and the acknowledgement refer to this bubble. The widget
    // members are QPointers, so they turn null by themselves when the window is destroyed.
    bubble_win = win;
    bubble_machine = machine;
    bubble_unhandled = unhandled;
    bubble_countdown = seconds;
    bubble_status = status;
    bubble_remaining = remaining;
    bubble_timer = timer;
    timer->start();
  } catch (...) {
    try {
      common::logger(common::kAnchorLogger)->error("显示主播接收端气泡失败\n{}", common::describe_current_exception());
    } catch (...) {
    }
  }
}

// Runs once per kTickMs. Without a window it returns before starting the timer again, which ends
// the chain. The count stops at 0 but the ticks go on until the bubble closes.
void AnchorFeatures::_bubble_tick() {
  if (bubble_win.isNull()) return;
  bubble_countdown = std::max(bubble_countdown - 1, 0);
  if (bubble_remaining) bubble_remaining->setText(remaining_text(bubble_countdown));
  // Makes a replacement timer when the window is still there but no timer is known, so the
  // countdown goes on.
  if (bubble_timer.isNull()) {
    auto* timer = new QTimer(bubble_win);
    timer->setSingleShot(true);
    timer->setInterval(kTickMs);
    std::weak_ptr<AnchorFeatures> weak = weak_from_this();
    QObject::connect(timer, &QTimer::timeout, bubble_win, [weak] {
      if (auto self = weak.lock()) self->_bubble_tick();
    });
    bubble_timer = timer;
  }
  bubble_timer->start(kTickMs);
}

// Silences the alarm and the speech first, then marks the machine handled, tells the listener and
// closes the bubble. Each stage catches its own exceptions, so a failure in one does not stop the
// later ones or keep the bubble open.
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
  // Reset before the listener runs, so an alert shown from inside it does not inherit the old
  // count.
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

// Can be called with no bubble open. bubble_machine, bubble_countdown and bubble_unhandled keep
// their values.
void AnchorFeatures::close_bubble() {
  if (!bubble_timer.isNull() && !bubble_win.isNull()) bubble_timer->stop();
  bubble_timer.clear();
  if (!bubble_win.isNull()) {
    bubble_win->hide();
    // Deletion waits for the event loop, because this can run inside a click handler of the
    // window's own button. The pointers below are cleared at once, so the rest of the code already
    // sees no bubble.
    bubble_win->deleteLater();
  }
  bubble_win.clear();
  bubble_status.clear();
  bubble_remaining.clear();
}

// An empty machine name matches whichever bubble is open; a name must equal bubble_machine, so a
// late message about an earlier alert does not overwrite the current status.
void AnchorFeatures::show_status_text(const std::string& text, const std::string& machine) {
  if (bubble_status.isNull()) return;
  if (!machine.empty() && machine != bubble_machine) return;  // about another machine
  bubble_status->setText(q(text));
}

// Hands the dialog to the host's UI call, so the box is created there and not in the caller.
// open() returns without waiting for an answer, and the box deletes itself when closed. Exceptions
// raised while handing it over are dropped.
void AnchorFeatures::_show_manual_error(const std::string& text) {
  try {
    app->_ui_call(common::owned_task(shared_from_this(), [text](AnchorFeatures& self) {
      auto* box = new QMessageBox(QMessageBox::Warning, q(kDialogTitle), q(text), QMessageBox::Ok, self.app->root());
      box->setObjectName(QStringLiteral("anchor_warning"));
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->open();
    }));
  } catch (...) {
  }
}

}  // namespace anchor_features
