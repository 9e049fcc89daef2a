#pragma once
// The window "主播接收端设置": global sections as radio groups and a 12 x 5 table of option
// menus, in a scrolling body; "保存设置" writes the configuration and has the host persist it.
// UI thread only. The window deletes itself when closed.

#include <QWidget>

#include <array>
#include <optional>
#include <string>
#include <memory>
#include <vector>

#include "main_shell/host.h"

class QButtonGroup;
class QComboBox;
class QScrollArea;

namespace anchor_features::ui {

class SettingsWindow : public QWidget {
 public:
  SettingsWindow(std::shared_ptr<main_shell::HostApp> app, QWidget* parent);

  // The action of "保存设置".
  void save();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* build_body();
  // Scrolls by -delta / 120 units (cut towards zero); one unit is a tenth of the visible height.
  void wheel(int delta);
  void bind_wheel(QWidget* widget);

  std::shared_ptr<main_shell::HostApp> app_;
  QScrollArea* canvas_ = nullptr;
  std::vector<QButtonGroup*> groups_;
  std::vector<std::optional<std::string>> initial_;
  std::array<std::array<QComboBox*, 5>, 12> menus_{};
};

}  // namespace anchor_features::ui
