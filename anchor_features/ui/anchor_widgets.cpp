// The bubble's window, the warning dialog and the way to the settings window. UI thread only.

#include "anchor_features/anchor_widgets.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>
#include <stdexcept>

#include "settings_window.h"
#include "style.h"

namespace anchor_features {

using ui::q;

namespace {

constexpr int kWidth = 430;
constexpr int kMinHeight = 210;
constexpr int kTickMs = 1000;
constexpr int kMessageLines = 6;  // lines of the message shown at once; more scroll

// Makes one white-backed label of the bubble; the object name lets the widget be found by name.
QLabel* line(QWidget* parent, const char* name, const QString& text, const char* colour, int points, bool bold) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  ui::colours(label, "#ffffff", colour);
  label->setFont(ui::yahei(points, bold));
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

QPushButton* button(QWidget* parent, const QString& text, const char* name, const char* background, int points = 10,
                    int pad_x = 16) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setStyleSheet(ui::flat_button_style(background, pad_x, 7));
  b->setFont(ui::yahei(points, true));
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

// The message, laid out in lines of `width` once and drawn one line per `pitch` pixels, the
// pitch being the tallest line's height (a line of mixed scripts takes its height from every
// font it uses). Its property "plain_text" holds the whole message.
class MessageLines : public QWidget {
 public:
  // Splits the text at newlines, wraps each paragraph with QTextLayout and keeps the resulting
  // pieces as separate strings. Painting then needs no further layout, but a new width needs a new
  // object, as message_area does.
  MessageLines(const QString& text, const QFont& font, int width, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("message"));
    setProperty("plain_text", text);
    // The painter takes its font from the widget, so this must be the font used for the layout
    // below, or drawn lines would not fit the measured width.
    setFont(font);
    const QFontMetricsF metrics(font);
    double tallest = metrics.height();
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
      QTextLayout layout(paragraph, font);
      layout.beginLayout();
      bool any = false;
      for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines_.push_back(paragraph.mid(line.textStart(), line.textLength()));
        tallest = std::max(tallest, line.height());
        any = true;
      }
      layout.endLayout();
      // A paragraph that yields no line still takes one blank row, so spacing between paragraphs
      // survives.
      if (!any) lines_.push_back(QString());
    }
    // A final newline ends the last line and does not add an empty one: "a" plus one newline gives
    // one row, and with two newlines it gives two.
    if (lines_.size() > 1 && lines_.back().isEmpty() && text.endsWith(QLatin1Char('\n'))) lines_.pop_back();
    // Rounded up to whole pixels, so row i starts exactly at i times the pitch and the scroll
    // arithmetic in message_area stays exact.
    pitch_ = static_cast<int>(std::ceil(tallest + std::max(0.0, metrics.leading())));
    setFixedSize(width, pitch_ * static_cast<int>(lines_.size()));
  }
  int pitch() const { return pitch_; }
  int lines() const { return static_cast<int>(lines_.size()); }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    painter.setPen(QColor("#0f172a"));
    // Draws only the rows the exposed rectangle touches. With a pitch of 20, a rectangle from y 30
    // to 65 covers rows 1 to 3.
    const int first = std::max(0, event->rect().top() / pitch_);
    const int last = std::min(lines() - 1, event->rect().bottom() / pitch_);
    for (int i = first; i <= last; ++i) {
      painter.drawText(QRect(0, i * pitch_, width(), pitch_), Qt::AlignLeft | Qt::AlignVCenter, lines_[static_cast<std::size_t>(i)]);
    }
  }

 private:
  std::vector<QString> lines_;
  int pitch_ = 1;
};

// The message: whole lines only. The area is a whole number of lines high and every scroll
// stops on a line's top, so no line is ever cut through; a longer message scrolls.
QScrollArea* message_area(QWidget* parent, const QString& text, QLabel** hint) {
  auto* area = new QScrollArea(parent);
  area->setObjectName(QStringLiteral("message_area"));
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setWidgetResizable(false);
  ui::fill(area->viewport(), "#ffffff");
  const QFont font = ui::yahei(10);
  constexpr int kTextWidth = 380;  // the body is 390 wide
  const int bar = area->verticalScrollBar()->sizeHint().width();
  auto* lines = new MessageLines(text, font, kTextWidth, area);
  // The first layout at full width decides whether scrolling is needed; only then is room given up
  // for the bar.
  const bool scrolls = lines->lines() > kMessageLines;
  if (scrolls) {  // laid out again beside the scroll bar
    // The first widget has not been handed to the scroll area yet, so it can be deleted directly.
    delete lines;
    lines = new MessageLines(text, font, kTextWidth - bar - 4, area);
  }
  ui::fill(lines, "#ffffff");
  area->setWidget(lines);
  const int pitch = lines->pitch();
  const int shown = std::min(lines->lines(), kMessageLines);
  area->setFixedSize(kTextWidth, shown * pitch);
  area->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  QScrollBar* vbar = area->verticalScrollBar();
  vbar->setSingleStep(pitch);
  // A page moves one line less than is shown, so with six lines visible it moves five and one line
  // stays as context.
  vbar->setPageStep(std::max(1, shown - 1) * pitch);
  QObject::connect(vbar, &QScrollBar::valueChanged, vbar, [vbar, pitch](int value) {
    // Rounds to the nearest line top and caps at the last full line within the range. With a pitch
    // of 20, a value of 47 becomes 40 and 50 becomes 60. Calling setValue runs this handler again,
    // but the snapped value maps to itself, so it stops there.
    const int snapped = std::min((value + pitch / 2) / pitch * pitch, vbar->maximum() / pitch * pitch);
    if (snapped != value) vbar->setValue(snapped);
  });

  *hint = new QLabel(QStringLiteral("共 %1 行，滚动查看全文").arg(lines->lines()), parent);
  (*hint)->setObjectName(QStringLiteral("message_hint"));
  ui::colours(*hint, "#ffffff", "#64748b");
  (*hint)->setFont(ui::yahei(8));
  (*hint)->setVisible(scrolls);
  return area;
}

}  // namespace

// Links the two objects: the features object gets the widgets as its view, while the widgets hold
// it only weakly and so do not keep it alive.
std::shared_ptr<AnchorWidgets> AnchorWidgets::attach(const std::shared_ptr<AnchorFeatures>& features) {
  auto widgets = std::make_shared<AnchorWidgets>(features);
  features->view = widgets;
  return widgets;
}

AnchorWidgets::AnchorWidgets(std::weak_ptr<AnchorFeatures> features) : features_(std::move(features)) {}

// Builds the whole window first, then stores the pointers that the setters use, and shows it last.
// The members describe a single bubble, so an earlier one has to be closed with close_bubble
// before this is called. Throws when the features object is gone.
void AnchorWidgets::open_bubble(const BubbleContent& content) {
  auto features = features_.lock();
  if (!features) throw std::runtime_error("主播接收端功能已结束");
  // The click handlers capture this weak pointer and lock it on each click, so a click after the
  // features object has ended does nothing.
  std::weak_ptr<AnchorFeatures> weak = features_;

  auto* win = new QWidget(features->app->root(), Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  win->setObjectName(QStringLiteral("anchor_bubble"));
  win->setWindowTitle(QStringLiteral("主播接收端报警"));
  win->setAttribute(Qt::WA_DeleteOnClose);
  ui::fill(win, "#0f172a");

  auto* outer = new QVBoxLayout(win);
  // The two-pixel margin lets the dark window fill show around the white body as a border.
  outer->setContentsMargins(2, 2, 2, 2);
  auto* body = new QWidget(win);
  ui::fill(body, "#ffffff");
  outer->addWidget(body);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(18, 14, 18, 14);
  column->setSpacing(0);

  auto* title = line(body, "heading", q(content.heading), "#b91c1c", 15, true);
  column->addWidget(title);

  // Filled in by message_area, which also hides the hint when the whole message fits.
  QLabel* hint = nullptr;
  auto* text = message_area(body, q(content.message), &hint);
  column->addSpacing(8);
  column->addWidget(text);
  column->addSpacing(2);
  column->addWidget(hint);
  column->addSpacing(4);

  auto* status_row = new QHBoxLayout();
  status_row->setContentsMargins(0, 0, 0, 0);
  auto* status = line(body, "status", q(content.status), "#64748b", 9, false);
  status->setWordWrap(true);
  status_row->addWidget(status, 1);
  auto* retry = button(body, QStringLiteral("重试"), "retry_open", "#0ea5e9", 9, 10);
  // The button is created even when hidden, so set_retry can show it later without rebuilding the
  // row.
  retry->setVisible(content.retry);
  // The machine is copied into the handler, since content is only a reference from the caller.
  // Using body as context ends the connection along with the window.
  QObject::connect(retry, &QPushButton::clicked, body, [weak, machine = content.machine] {
    if (auto self = weak.lock()) self->retry_open(machine);
  });
  status_row->addWidget(retry, 0, Qt::AlignVCenter);
  column->addLayout(status_row);

  auto* count_row = new QHBoxLayout();
  count_row->setContentsMargins(0, 0, 0, 0);
  auto* remaining = line(body, "remaining", q(content.remaining), "#dc2626", 18, true);
  count_row->addWidget(remaining);
  count_row->addStretch(1);
  auto* pending = line(body, "unhandled", QString(), "#b45309", 9, true);
  count_row->addWidget(pending, 0, Qt::AlignVCenter);
  column->addSpacing(8);
  column->addLayout(count_row);
  column->addSpacing(4 + 6);
  column->addStretch(1);  // the buttons keep to the bottom edge

  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* all = button(body, QString(), "acknowledge_all", "#64748b", 9, 10);
  QObject::connect(all, &QPushButton::clicked, body, [weak] {
    if (auto self = weak.lock()) self->_acknowledge_all();
  });
  row->addWidget(all);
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
  done->setToolTip(QStringLiteral("只处理这一条报警"));
  QObject::connect(done, &QPushButton::clicked, body, [weak] {
    if (auto self = weak.lock()) self->_acknowledge();
  });
  row->addWidget(done);
  column->addLayout(row);

  // These must be set before set_waiting, which reaches the labels and the window through them.
  bubble_win = win;
  bubble_status = status;
  bubble_remaining = remaining;
  bubble_retry = retry;
  bubble_pending = pending;
  bubble_all = all;
  set_waiting(content.unhandled);  // also fits the window
  win->show();
}

// Sizes the bubble to its content and places it near the bottom right of the primary screen. It
// has to run after each change that can alter the height, because the size is fixed. On a 1920 by
// 1080 screen, a bubble of height 210 goes to x 1466 and y 800.
void AnchorWidgets::fit_bubble() noexcept {
  if (bubble_win.isNull()) return;
  QLayout* layout = bubble_win->layout();
  // Brings the layout up to date with changed texts and visibility before its size is read.
  layout->activate();
  // The wrapped status label makes the height depend on the width, so the height is asked for at
  // the fixed width.
  const int needed = layout->hasHeightForWidth() ? layout->totalHeightForWidth(kWidth) : layout->totalSizeHint().height();
  const int height = std::max(kMinHeight, needed);
  bubble_win->setFixedSize(kWidth, height);
  QRect screen = QGuiApplication::primaryScreen() != nullptr ? QGuiApplication::primaryScreen()->geometry() : QRect();
  bubble_win->move(screen.width() - kWidth - 24, screen.height() - height - 70);
}

bool AnchorWidgets::bubble_open() const noexcept { return !bubble_win.isNull(); }

void AnchorWidgets::set_status_line(const std::string& text) noexcept {
  if (!bubble_status) return;
  bubble_status->setText(q(text));
  // A longer status may wrap onto more lines, so the window is fitted again.
  fit_bubble();
}

// Does not refit the window, as this label does not wrap and longer text adds no line.
void AnchorWidgets::set_remaining_line(const std::string& text) noexcept {
  if (bubble_remaining) bubble_remaining->setText(q(text));
}

void AnchorWidgets::set_retry(bool shown) noexcept {
  if (!bubble_retry) return;
  bubble_retry->setVisible(shown);
  fit_bubble();
}

// The count excludes the alarm on display. With 2 waiting, the label says 2 and the button says 3,
// because the button handles the displayed one as well. At zero both are hidden.
void AnchorWidgets::set_waiting(int count) noexcept {
  if (bubble_pending) {
    bubble_pending->setText(QStringLiteral("还有 %1 条未处理").arg(count));
    bubble_pending->setVisible(count > 0);
  }
  if (bubble_all) {
    bubble_all->setText(QStringLiteral("全部知道了（%1 条）").arg(count + 1));
    bubble_all->setToolTip(QStringLiteral("把这一条和排队的 %1 条报警都标为已处理").arg(count));
    bubble_all->setVisible(count > 0);
  }
  fit_bubble();
}

// Starts one tick, so the countdown goes on only if this is called again after each one. The timer
// is made on first use for each bubble and belongs to its window. A call while it is running
// restarts the interval.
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

// Can be called with no bubble open. Clearing the pointers at once makes the setters do nothing
// and lets bubble_open report false, even though the window itself is deleted later.
void AnchorWidgets::close_bubble() noexcept {
  // The window lives on until the event loop deletes it, so the timer is stopped here to keep a
  // late tick from firing.
  if (!bubble_timer.isNull() && !bubble_win.isNull()) bubble_timer->stop();
  bubble_timer.clear();
  if (!bubble_win.isNull()) {
    bubble_win->hide();
    // Deferred deletion keeps a button alive while its own click handler is still running.
    bubble_win->deleteLater();
  }
  bubble_win.clear();
  bubble_status.clear();
  bubble_remaining.clear();
  bubble_retry.clear();
  bubble_pending.clear();
  bubble_all.clear();
}

// Works even after the features object has ended; the box then simply has no parent.
void AnchorWidgets::show_warning(const std::string& text) noexcept {
  auto features = features_.lock();
  auto* box = new QMessageBox(QMessageBox::Warning, q(kDialogTitle), q(text), QMessageBox::Ok,
                              features ? features->app->root() : nullptr);
  box->setObjectName(QStringLiteral("anchor_warning"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Returns at once without waiting for an answer, and the box deletes itself when closed.
  box->open();
}

void AnchorWidgets::open_settings() {
  auto features = features_.lock();
  if (!features) throw std::runtime_error("主播接收端功能已结束");
  // One window: a second call brings the open one to the front.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // The window is recognised by its object name, so that name must stay the same as the one the
    // settings window sets. Hidden windows are passed over.
    if (w->objectName() == QStringLiteral("anchor_settings") && w->isVisible() && !w->testAttribute(Qt::WA_WState_Hidden)) {
      // Restores the window if it was minimised, which raising alone would not do.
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
