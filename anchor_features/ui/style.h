#pragma once
// Fonts and colours shared by the features' windows.

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <string_view>

namespace anchor_features::ui {

// "Microsoft YaHei" at `points`, falling back to the installed CJK font.
inline QFont yahei(int points, bool bold = false) {
  QFont font;
  font.setFamilies({QStringLiteral("Microsoft YaHei"), QStringLiteral("WenQuanYi Micro Hei"),
                    QStringLiteral("Noto Sans CJK SC")});
  font.setPointSize(points);
  font.setBold(bold);
  return font;
}

inline QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Paints the widget's own background in `color`.
inline void fill(QWidget* widget, const char* color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, QColor(color));
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
}

// A text colour on a background colour, for labels and radio buttons.
inline void colours(QWidget* widget, const char* background, const char* foreground) {
  widget->setStyleSheet(QStringLiteral("background:%1;color:%2;").arg(QLatin1String(background), QLatin1String(foreground)));
}

// A flat button with white text.
inline QString flat_button_style(const char* background, int pad_x, int pad_y) {
  return QStringLiteral("QPushButton{background:%1;color:white;border:none;padding:%2px %3px;}")
      .arg(QLatin1String(background))
      .arg(pad_y)
      .arg(pad_x);
}

}  // namespace anchor_features::ui
