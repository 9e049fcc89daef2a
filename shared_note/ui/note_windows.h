#pragma once
// The difference window and the history window of the note page. UI thread only. Both are
// top-level windows owned by `parent` (deleted when closed or with their parent).

#include <cstdint>
#include <functional>

#include <QRect>
#include <QSize>
#include <QString>

#include "common/lenient.h"

class QWidget;
class QPushButton;
class QFont;

namespace shared_note::ui {

inline constexpr const char* kFontFamily = "Microsoft YaHei";
// Backgrounds of the lines that differ in the difference window.
inline constexpr const char* kMineLineColour = "#fde68a";
inline constexpr const char* kServerLineColour = "#bfdbfe";

QFont note_font(int point_size, bool bold = false);

// Where a window of `wanted` client size opens: centred on `owner` (the owning window's frame),
// made smaller where the screen's free area `available` is smaller (its frame, `frame`, counted),
// and moved so that its frame stays inside `available`. Gives the client geometry.
QRect place_on_owner(const QRect& owner, const QSize& wanted, const QRect& available, const QSize& frame = QSize(16, 40));
// A flat button in the given colours, font size and inner space.
QPushButton* flat_button(const QString& label, const char* bg, const char* fg, int point_size, int pad_x, int pad_y,
                         bool bold, QWidget* parent);

// "我的内容" beside "云端内容（who）", both read-only, the lines that differ marked, with "关闭".
QWidget* open_diff_window(QWidget* parent, const QString& mine, const QString& who, const QString& server_text);

// The list of `items` (a sequence of mappings; anything else counts as empty) with a preview;
// "恢复此版本" closes the window and calls `restore` with the chosen revision (never 0).
QWidget* open_history_window(QWidget* parent, const common::Json& items, std::function<void(std::int64_t)> restore);

// One list line: "v7 · 前台 · 05-01 09:30:00".
QString history_line(const common::Json& item);

}  // namespace shared_note::ui
