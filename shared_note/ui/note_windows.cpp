/*
 * Builds the two extra windows of the note page and the small look helpers they share. top_level
 * makes and places the window, and the open_ functions fill it, wire its buttons, show it and
 * return it. The difference window marks lines from a comparison made once at opening, so later
 * edits do not show there. The history window keeps its own copy of the entries and hands the
 * chosen revision to the restore callback. Closing either window deletes it, so a returned pointer
 * is good until then.
 */
#include "note_windows.h"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <memory>

#include "line_merge.h"
#include "note_text.h"

namespace shared_note::ui {
namespace {

using common::Json;

QString q(const std::string& text) { return QString::fromStdString(text); }

QWidget* top_level(QWidget* parent, const QString& title, int width, int height) {
  auto* window = new QWidget(parent, Qt::Window);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(title);
  QWidget* owner = parent != nullptr ? parent->window() : nullptr;
  QScreen* screen = owner != nullptr && owner->screen() != nullptr ? owner->screen() : QGuiApplication::primaryScreen();
  if (screen != nullptr) {
    const QRect available = screen->availableGeometry();
    // A hidden owner gives no useful place to centre on, so the screen's free area stands in for
    // it.
    const QRect owner_frame = owner != nullptr && owner->isVisible() ? owner->frameGeometry() : available;
    window->setGeometry(place_on_owner(owner_frame, QSize(width, height), available));
  } else {
    window->resize(width, height);
  }
  window->setObjectName(QStringLiteral("note_window"));
  window->setStyleSheet(QStringLiteral("#note_window { background: #f4f7fb; }"));
  // Kept above other windows; a window manager that refuses simply shows it normally.
  window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  return window;
}

QPlainTextEdit* text_box(const QString& content, QWidget* parent) {
  auto* box = new QPlainTextEdit(parent);
  box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  box->setFont(note_font(10));
  box->setStyleSheet(QStringLiteral("QPlainTextEdit { background: #ffffff; color: #1f2937; }"));
  box->setPlainText(content);
  box->setReadOnly(true);
  return box;
}

// Gives the lines of `box` flagged in `marks` the background `colour`.
void mark_lines(QPlainTextEdit* box, const std::vector<bool>& marks, const char* colour) {
  QList<QTextEdit::ExtraSelection> selections;
  QTextDocument* doc = box->document();
  // Flag i belongs to text block i. Stopping at the shorter of the two counts keeps both lookups
  // in range.
  for (int i = 0; i < doc->blockCount() && i < static_cast<int>(marks.size()); ++i) {
    if (!marks[static_cast<std::size_t>(i)]) continue;
    QTextEdit::ExtraSelection selection;
    selection.format.setBackground(QColor(QLatin1String(colour)));
    selection.format.setProperty(QTextFormat::FullWidthSelection, true);
    selection.cursor = QTextCursor(doc->findBlockByNumber(i));
    selection.cursor.clearSelection();
    selections.push_back(selection);
  }
  box->setExtraSelections(selections);
}

QLabel* heading(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(note_font(10, true));
  label->setStyleSheet(QStringLiteral("background: #f4f7fb; color: #0f172a;"));
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

}  // namespace

// An example with the default frame of 16 by 40: an owner of 1000x600 at (0,0), a wanted size of
// 900x520 and a free area of 1920x1040 at (0,0). The framed size is 916x560 and the owner's centre
// (499,299), so the frame starts at (41,19), which needs no clamping, and the client area at
// (49,51).
QRect place_on_owner(const QRect& owner, const QSize& wanted, const QRect& available, const QSize& frame) {
  // The floors of 200 and 150 keep a usable size on a tiny screen, at the price of a frame that
  // may then be larger than the free area.
  const QSize room(std::max(available.width() - frame.width(), 200), std::max(available.height() - frame.height(), 150));
  const QSize size = wanted.boundedTo(room);
  // The frame's top-left corner, centred on the owner, then kept on the screen.
  const int frame_w = size.width() + frame.width(), frame_h = size.height() + frame.height();
  int x = owner.center().x() - frame_w / 2;
  int y = owner.center().y() - frame_h / 2;
  // std::clamp needs its upper bound not below the lower one. The inner max ensures that for a
  // frame wider than the screen and pins it to the left edge; the next line does the same for the
  // top. The + 1 is there because QRect::right() is left + width - 1.
  x = std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - frame_w));
  y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() + 1 - frame_h));
  // The client area sits inside the frame: side borders split evenly, the title bar above.
  const int side = frame.width() / 2;
  return QRect(QPoint(x + side, y + frame.height() - side), size);
}

QFont note_font(int point_size, bool bold) {
  QFont font(QString::fromUtf8(kFontFamily), point_size);
  font.setBold(bold);
  return font;
}

QPushButton* flat_button(const QString& label, const char* bg, const char* fg, int point_size, int pad_x, int pad_y,
                         bool bold, QWidget* parent) {
  auto* button = new QPushButton(label, parent);
  button->setFlat(true);
  button->setFont(note_font(point_size, bold));
  button->setCursor(Qt::PointingHandCursor);
  // Style sheet padding lists vertical before horizontal, so pad_y must fill the third place and
  // pad_x the fourth.
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; padding: %3px %4px; }")
                            .arg(QLatin1String(bg), QLatin1String(fg))
                            .arg(pad_y)
                            .arg(pad_x));
  return button;
}

// Both texts go unchanged to the boxes and to the comparison, so the flag numbers line up with the
// blocks shown.
QWidget* open_diff_window(QWidget* parent, const QString& mine, const QString& who, const QString& server_text) {
  auto* window = top_level(parent, QStringLiteral("共享文本 · 冲突差异"), 900, 520);
  auto* outer = new QVBoxLayout(window);
  outer->setContentsMargins(10, 10, 10, 10);
  auto* columns = new QHBoxLayout();
  columns->setSpacing(10);
  auto* left = new QVBoxLayout();
  left->addWidget(heading(QStringLiteral("我的内容"), window));
  auto* mine_box = text_box(mine, window);
  left->addWidget(mine_box, 1);
  auto* right = new QVBoxLayout();
  right->addWidget(heading(QStringLiteral("云端内容（%1）").arg(who), window));
  auto* server_box = text_box(server_text, window);
  right->addWidget(server_box, 1);
  // The lines that differ are marked on both sides.
  auto marks = detail::differing_lines(mine.toStdString(), server_text.toStdString());
  mark_lines(mine_box, marks.a, kMineLineColour);
  mark_lines(server_box, marks.b, kServerLineColour);
  columns->addLayout(left, 1);
  columns->addLayout(right, 1);
  outer->addLayout(columns, 1);
  auto* close = flat_button(QStringLiteral("关闭"), "#e2e8f0", "#334155", 10, 18, 6, false, window);
  outer->addWidget(close, 0, Qt::AlignHCenter);
  QObject::connect(close, &QPushButton::clicked, window, &QWidget::close);
  window->show();
  return window;
}

// A null revision shows as "v?", and a time that local_time refuses leaves the last part blank.
QString history_line(const Json& item) {
  const Json& rev = common::member(item, "rev");
  QString line = QStringLiteral("v") + (rev.is_null() ? QStringLiteral("?") : q(common::text_of(rev)));
  line += QStringLiteral(" · ") + q(common::text_or(common::member(item, "editor"), "未知"));
  line += QStringLiteral(" · ") + q(detail::local_time(detail::seconds_of(common::member(item, "ts")), "%m-%d %H:%M:%S"));
  return line;
}

QWidget* open_history_window(QWidget* parent, const Json& items_value, std::function<void(std::int64_t)> restore) {
  // Shared by the two slots below, which run long after this function has returned. An entry that
  // is not an object becomes an empty one, so it still takes a row and list rows match the indexes
  // here.
  auto items = std::make_shared<std::vector<Json>>();
  if (items_value.is_array()) {
    for (const auto& item : items_value) items->push_back(item.is_object() ? item : Json::object());
  }
  auto* window = top_level(parent, QStringLiteral("共享文本 · 历史版本"), 720, 480);
  auto* outer = new QVBoxLayout(window);
  outer->setContentsMargins(10, 10, 10, 10);
  auto* body = new QHBoxLayout();
  body->setSpacing(8);
  auto* list = new QListWidget(window);
  list->setObjectName(QStringLiteral("history_list"));
  list->setFont(note_font(9));
  // Room for about 34 average characters: at 7 pixels each, 34 * 7 + 8 = 246.
  list->setFixedWidth(QFontMetrics(list->font()).averageCharWidth() * 34 + 8);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* preview = text_box(QString(), window);
  preview->setObjectName(QStringLiteral("history_preview"));
  preview->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  body->addWidget(list);
  body->addWidget(preview, 1);
  outer->addLayout(body, 1);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(4);
  buttons->addStretch(1);
  auto* close = flat_button(QStringLiteral("关闭"), "#e2e8f0", "#334155", 10, 16, 6, false, window);
  auto* restore_button = flat_button(QStringLiteral("恢复此版本"), "#0ea5e9", "white", 10, 16, 6, true, window);
  buttons->addWidget(close);
  buttons->addWidget(restore_button);
  outer->addLayout(buttons);

  for (const auto& item : *items) list->addItem(history_line(item));
  // Must be connected before the first row is selected below, or the preview would start blank.
  // Row -1 means no current row and is ignored.
  QObject::connect(list, &QListWidget::currentRowChanged, preview, [items, preview](int row) {
    if (row < 0 || row >= static_cast<int>(items->size())) return;
    const Json& item = (*items)[static_cast<std::size_t>(row)];
    std::string text = common::text_of(common::member(item, "text"));
    if (text.empty()) text = common::text_of(common::member(item, "preview"));
    preview->setReadOnly(false);
    preview->clear();
    preview->setPlainText(q(text));
    preview->setReadOnly(true);
  });
  QObject::connect(close, &QPushButton::clicked, window, &QWidget::close);
  QObject::connect(restore_button, &QPushButton::clicked, window, [items, list, window, restore] {
    int row = list->currentRow();
    if (row < 0 || row >= static_cast<int>(items->size())) return;
    std::int64_t rev = detail::rev_of(common::member((*items)[static_cast<std::size_t>(row)], "rev"));
    // Revision 0 stands for none, so the click does nothing and the window stays open.
    if (rev == 0) return;
    // close() merely schedules the deletion, so this slot's captures are still valid when restore
    // runs.
    window->close();
    restore(rev);
  });
  if (!items->empty()) list->setCurrentRow(0);
  window->show();
  return window;
}

}  // namespace shared_note::ui
