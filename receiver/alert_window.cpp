/*
 * Shows urgent alerts one at a time in a window that covers the screen, and holds later ones in a
 * first-in, first-out queue. show() either opens a window or queues; open() builds the widgets
 * from current_ and starts a one-second timer for the countdown. The next alert is opened by
 * acknowledge(), or by the handler of the window's destroyed signal when it was closed without the
 * button. window_ being null is what marks the screen as free, so both paths check it.
 */
#include "alert_window.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

namespace receiver {

AlertWindowQueue::AlertWindowQueue(QWidget* parent, AcknowledgedFn acknowledged)
    : QObject(parent), parent_(parent), acknowledged_(std::move(acknowledged)) {}

AlertWindowQueue::~AlertWindowQueue() {
  // The guarded pointer is already null if the window went first, for example with its parent, so
  // it is not deleted twice.
  if (window_) delete window_.data();
}

void AlertWindowQueue::show(FullScreenAlert alert) {
  if (window_) {
    waiting_.push_back(std::move(alert));
    // The open window displays the queue length, so its label has to follow each addition.
    update_waiting();
    return;
  }
  open(std::move(alert));
}

void AlertWindowQueue::acknowledge() {
  if (!window_) return;
  // Copied because the next open() overwrites current_, while the callback needs the alert that
  // was just dismissed.
  FullScreenAlert done = current_;
  window_->hide();
  // This can run inside the clicked signal of a button that belongs to the window, so deletion
  // waits for the event loop; hiding makes the window disappear at once.
  window_->deleteLater();
  // Cleared by hand, since the object lives on until the deferred deletion. A second call then
  // returns at the top instead of acknowledging the same alert again.
  window_.clear();
  if (acknowledged_) acknowledged_(done);
  if (!waiting_.empty()) {
    FullScreenAlert next = std::move(waiting_.front());
    waiting_.pop_front();
    open(std::move(next));
  }
}

void AlertWindowQueue::update_waiting() {
  if (!waiting_label_) return;
  waiting_label_->setText(QStringLiteral("还有 %1 条").arg(waiting_.size()));
  waiting_label_->setVisible(!waiting_.empty());
}

void AlertWindowQueue::update_countdown() {
  if (!remaining_label_) return;
  // Counted from `received`, so time spent in the queue is used up too. The steady clock keeps a
  // change of the system time from moving the countdown.
  auto elapsed_s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - current_.received).count();
  // With a countdown of 60, 12.9 seconds elapsed count as 12 and leave 48; at 61 seconds the
  // result -1 is raised to 0, which selects the overdue text.
  long long left = std::max<long long>(0, current_.countdown - elapsed_s);
  remaining_label_->setText(left > 0 ? QStringLiteral("剩余 %1 秒").arg(left) : QStringLiteral("已超时，请立即处理"));
}

void AlertWindowQueue::open(FullScreenAlert alert) {
  current_ = std::move(alert);
  // Qt::Window makes this a top-level window even though it has a parent; the parent still owns
  // it.
  auto* window = new QWidget(parent_, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  window->setObjectName(QStringLiteral("fullscreen_alert"));
  // Closing must destroy the window, because the destroyed handler below is what brings up the
  // next alert.
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(QStringLiteral("直播提醒"));
  // The red background is tied to two object names, so renaming either widget removes its colour.
  // Labels stay transparent unless they set their own background.
  window->setStyleSheet(QStringLiteral("QWidget#fullscreen_alert, QWidget#alert_body { background:#b71c1c; }"
                                       "QLabel { color:white; font-family:'Microsoft YaHei'; background:transparent; }"));

  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(64, 48, 64, 48);
  layout->setSpacing(16);

  auto* waiting = new QLabel(window);
  waiting->setObjectName(QStringLiteral("waiting"));
  waiting->setStyleSheet(QStringLiteral("font-size:22px; font-weight:bold; background:#7f1d1d; padding:6px 14px; border-radius:6px;"));
  layout->addWidget(waiting, 0, Qt::AlignRight);

  // What kind of alert it is comes first, then the computer that reported it.
  auto* type = new QLabel(current_.type_name.isEmpty() ? QStringLiteral("需要处理的弹窗") : current_.type_name, window);
  type->setObjectName(QStringLiteral("alert_type"));
  // Text from the alert is shown literally; with automatic detection, a name containing tags could
  // be rendered as rich text.
  type->setTextFormat(Qt::PlainText);
  type->setStyleSheet(QStringLiteral("font-size:48px; font-weight:bold;"));
  type->setWordWrap(true);
  type->setAlignment(Qt::AlignHCenter);
  layout->addWidget(type);

  auto* title = new QLabel(QStringLiteral("电脑：") + current_.machine, window);
  title->setObjectName(QStringLiteral("machine"));
  title->setTextFormat(Qt::PlainText);
  title->setStyleSheet(QStringLiteral("font-size:32px;"));
  title->setWordWrap(true);
  title->setAlignment(Qt::AlignHCenter);
  layout->addWidget(title);

  // The message wraps to the window's width and grows downwards; past the screen it scrolls.
  auto* scroll = new QScrollArea(window);
  scroll->setObjectName(QStringLiteral("message_area"));
  // Lets the body take the width of the viewport, which the label needs in order to wrap, as
  // sideways scrolling is off.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background:transparent; }"));
  auto* body = new QWidget(scroll);
  body->setObjectName(QStringLiteral("alert_body"));
  auto* body_layout = new QVBoxLayout(body);
  body_layout->setContentsMargins(0, 0, 0, 0);
  auto* text = new QLabel(current_.message.isEmpty() ? QStringLiteral("检测到需要处理的弹窗") : current_.message, body);
  text->setObjectName(QStringLiteral("message"));
  text->setWordWrap(true);
  text->setTextFormat(Qt::PlainText);
  text->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text->setStyleSheet(QStringLiteral("font-size:28px;"));
  body_layout->addWidget(text);
  // Takes up spare height below a short message, so the text stays at the top.
  body_layout->addStretch(1);
  scroll->setWidget(body);
  layout->addWidget(scroll, 1);

  auto* remaining = new QLabel(window);
  remaining->setObjectName(QStringLiteral("remaining"));
  remaining->setStyleSheet(QStringLiteral("font-size:24px;"));
  layout->addWidget(remaining, 0, Qt::AlignHCenter);
  auto* done = new QPushButton(QStringLiteral("知道了"), window);
  done->setObjectName(QStringLiteral("acknowledge"));
  done->setStyleSheet(QStringLiteral("font-size:24px; padding:12px 48px; background:white; color:#b71c1c;"));
  layout->addWidget(done, 0, Qt::AlignHCenter);

  // The members are set before the two updates, which write through the label pointers and return
  // early when these are null.
  window_ = window;
  waiting_label_ = waiting;
  remaining_label_ = remaining;
  update_waiting();
  update_countdown();
  // A child of the window, so the ticking ends when the window is destroyed.
  auto* tick = new QTimer(window);
  QObject::connect(tick, &QTimer::timeout, window, [this] { update_countdown(); });
  tick->start(1000);
  QObject::connect(done, &QPushButton::clicked, this, [this] { acknowledge(); });
  // Closed some other way (the window manager): the next alert still comes.
  QObject::connect(window, &QObject::destroyed, this, [this] {
    // Deferred so the old window is completely gone before a new one is built. With `this` as
    // context, the call is dropped if the queue itself is destroyed first.
    QTimer::singleShot(0, this, [this] {
      // After acknowledge() the old window also ends up here; by then either the next window is
      // open or nothing is waiting, so no alert is skipped. This path does not call acknowledged_.
      if (window_ || waiting_.empty()) return;
      FullScreenAlert next = std::move(waiting_.front());
      waiting_.pop_front();
      open(std::move(next));
    });
  });

  // The whole screen also where no window manager honours the full-screen request.
  QScreen* screen = parent_ != nullptr ? parent_->screen() : QGuiApplication::primaryScreen();
  if (screen != nullptr) window->setGeometry(screen->geometry());
  window->showFullScreen();
  if (on_shown) on_shown(window);
}

}  // namespace receiver
