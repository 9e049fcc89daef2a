// The bubble's window, the warning dialog and the way to the settings window. UI thread only.

#include "anchor_features/anchor_widgets.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <stdexcept>

#include "settings_window.h"
#include "style.h"

namespace anchor_features {

using ui::q;

namespace {

constexpr int kWidth = 430;
constexpr int kHeight = 210;
constexpr int kTickMs = 1000;

QLabel* line(QWidget* parent, const char* name, const QString& text, const char* colour, int points, bool bold) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  ui::colours(label, "#ffffff", colour);
  label->setFont(ui::yahei(points, bold));
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

QPushButton* button(QWidget* parent, const QString& text, const char* name, const char* background) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setStyleSheet(ui::flat_button_style(background, 16, 7));
  b->setFont(ui::yahei(10, true));
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

}  // namespace

std::shared_ptr<AnchorWidgets> AnchorWidgets::attach(const std::shared_ptr<AnchorFeatures>& features) {
  auto widgets = std::make_shared<AnchorWidgets>(features);
  features->view = widgets;
  return widgets;
}

AnchorWidgets::AnchorWidgets(std::weak_ptr<AnchorFeatures> features) : features_(std::move(features)) {}

void AnchorWidgets::open_bubble(const BubbleContent& content) {
  auto features = features_.lock();
  if (!features) throw std::runtime_error("主播接收端功能已结束");
  std::weak_ptr<AnchorFeatures> weak = features_;

  auto* win = new QWidget(features->app->root(), Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  win->setObjectName(QStringLiteral("anchor_bubble"));
  win->setAttribute(Qt::WA_DeleteOnClose);
  ui::fill(win, "#0f172a");
  win->setFixedSize(kWidth, kHeight);
  QRect screen = QGuiApplication::primaryScreen() != nullptr ? QGuiApplication::primaryScreen()->geometry() : QRect();
  win->move(screen.width() - kWidth - 24, screen.height() - kHeight - 70);

  auto* outer = new QVBoxLayout(win);
  outer->setContentsMargins(2, 2, 2, 2);
  auto* body = new QWidget(win);
  ui::fill(body, "#ffffff");
  outer->addWidget(body);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(18, 14, 18, 14);
  column->setSpacing(0);

  auto* title = line(body, "heading", q(content.heading), "#b91c1c", 15, true);
  column->addWidget(title);

  auto* text = line(body, "message", q(content.message), "#0f172a", 10, false);
  text->setWordWrap(true);
  text->setContentsMargins(0, 0, 390 - 380, 0);  // the body is 390 wide; the text wraps at 380
  column->addSpacing(8);
  column->addWidget(text);
  column->addSpacing(4);

  auto* status = line(body, "status", q(content.status), "#64748b", 9, false);
  column->addWidget(status);

  auto* remaining = line(body, "remaining", q(content.remaining), "#dc2626", 18, true);
  column->addSpacing(8);
  column->addWidget(remaining);
  column->addSpacing(4 + 6);

  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* pending = line(body, "unhandled", QStringLiteral("还有 %1 条未处理").arg(content.unhandled), "#b45309", 9, true);
  pending->setVisible(content.unhandled > 0);
  row->addWidget(pending);
  row->addStretch(1);
  if (content.remote_button) {
    auto* remote = button(body, QStringLiteral("立即远程"), "remote_now", "#0ea5e9");
    QObject::connect(remote, &QPushButton::clicked, body, [weak, machine = content.machine] {
      if (auto self = weak.lock()) self->remote_now(machine);
    });
    row->addWidget(remote);
    row->addSpacing(8);
  }
  auto* done = button(body, QStringLiteral("知道了"), "acknowledge", "#334155");
  QObject::connect(done, &QPushButton::clicked, body, [weak] {
    if (auto self = weak.lock()) self->_acknowledge();
  });
  row->addWidget(done);
  column->addLayout(row);
  column->addStretch(1);

  win->show();
  bubble_win = win;
  bubble_status = status;
  bubble_remaining = remaining;
}

bool AnchorWidgets::bubble_open() const noexcept { return !bubble_win.isNull(); }

void AnchorWidgets::set_status_line(const std::string& text) noexcept {
  if (bubble_status) bubble_status->setText(q(text));
}

void AnchorWidgets::set_remaining_line(const std::string& text) noexcept {
  if (bubble_remaining) bubble_remaining->setText(q(text));
}

void AnchorWidgets::schedule_tick() noexcept {
  if (bubble_win.isNull()) return;
  if (bubble_timer.isNull()) {
    auto* timer = new QTimer(bubble_win);
    timer->setSingleShot(true);
    timer->setInterval(kTickMs);
    QObject::connect(timer, &QTimer::timeout, bubble_win, [weak = features_] {
      if (auto self = weak.lock()) self->_bubble_tick();
    });
    bubble_timer = timer;
  }
  bubble_timer->start(kTickMs);
}

void AnchorWidgets::close_bubble() noexcept {
  if (!bubble_timer.isNull() && !bubble_win.isNull()) bubble_timer->stop();
  bubble_timer.clear();
  if (!bubble_win.isNull()) {
    bubble_win->hide();
    bubble_win->deleteLater();
  }
  bubble_win.clear();
  bubble_status.clear();
  bubble_remaining.clear();
}

void AnchorWidgets::show_warning(const std::string& text) noexcept {
  auto features = features_.lock();
  auto* box = new QMessageBox(QMessageBox::Warning, q(kDialogTitle), q(text), QMessageBox::Ok,
                              features ? features->app->root() : nullptr);
  box->setObjectName(QStringLiteral("anchor_warning"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void AnchorWidgets::open_settings() {
  auto features = features_.lock();
  if (!features) throw std::runtime_error("主播接收端功能已结束");
  // One window: a second call brings the open one to the front.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == QStringLiteral("anchor_settings") && w->isVisible() && !w->testAttribute(Qt::WA_WState_Hidden)) {
      w->showNormal();
      w->raise();
      w->activateWindow();
      return;
    }
  }
  auto* window = new ui::SettingsWindow(features->app, features->app->root());
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace anchor_features
