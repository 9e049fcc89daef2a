#include "alert_window.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace receiver {

void show_alert_window(QWidget* parent, const QString& machine, int countdown, const QString& message,
                       std::function<void()> acknowledged) {
  auto* window = new QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(QStringLiteral("直播提醒"));
  window->setStyleSheet(QStringLiteral("background:#b71c1c; color:white; font-family:'Microsoft YaHei';"));

  auto* layout = new QVBoxLayout(window);
  layout->addStretch();
  auto* title = new QLabel(machine, window);
  title->setStyleSheet(QStringLiteral("font-size:40px; font-weight:bold;"));
  auto* text = new QLabel(message, window);
  text->setWordWrap(true);
  text->setStyleSheet(QStringLiteral("font-size:28px;"));
  auto* remaining = new QLabel(window);
  remaining->setStyleSheet(QStringLiteral("font-size:24px;"));
  auto* done = new QPushButton(QStringLiteral("知道了"), window);
  done->setStyleSheet(QStringLiteral("font-size:24px; padding:12px 48px; background:white; color:#b71c1c;"));
  for (QWidget* w : {static_cast<QWidget*>(title), static_cast<QWidget*>(text), static_cast<QWidget*>(remaining)}) {
    layout->addWidget(w, 0, Qt::AlignHCenter);
  }
  layout->addWidget(done, 0, Qt::AlignHCenter);
  layout->addStretch();

  auto left = std::make_shared<int>(countdown > 0 ? countdown : 0);
  auto show_left = [remaining, left] { remaining->setText(QStringLiteral("剩余 %1 秒").arg(*left)); };
  show_left();
  auto* tick = new QTimer(window);
  QObject::connect(tick, &QTimer::timeout, window, [tick, left, show_left] {
    if (*left > 0) --*left;
    show_left();
    if (*left == 0) tick->stop();
  });
  tick->start(1000);

  QObject::connect(done, &QPushButton::clicked, window, [window, acknowledged = std::move(acknowledged)] {
    if (acknowledged) acknowledged();
    window->close();
  });
  // The whole screen also where no window manager honours the full-screen request.
  if (QScreen* screen = parent != nullptr ? parent->screen() : QGuiApplication::primaryScreen()) {
    window->setGeometry(screen->geometry());
  }
  window->showFullScreen();
}

}  // namespace receiver
