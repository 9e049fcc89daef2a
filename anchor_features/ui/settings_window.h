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

#include "common/lenient.h"
#include "main_shell/host.h"

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QKeyEvent;
class QScrollArea;
class QVBoxLayout;

namespace anchor_features::ui {

// The window's size and minimum size on a screen whose free area is `available`: as designed
// (760 x 780, at least 720 x 700) where that fits, else as large as fits, so the footer with its
// buttons stays on the screen and the body scrolls. `frame` is the room the window frame takes.
struct WindowFit {
  QSize size;
  QSize minimum;
};
WindowFit fit_settings_window(const QRect& available, const QSize& frame = QSize(16, 40));

class SettingsWindow : public QWidget {
 public:
  SettingsWindow(std::shared_ptr<main_shell::HostApp> app, QWidget* parent);

  // The action of "保存设置" (also Ctrl+Enter); Esc cancels, asking first when something was
  // changed.
  void save();
  // True when the window holds a choice or text other than the one it opened with.
  bool changed() const;
  // The action of "测试连接": asks the server in the background, shows the answer below.
  void test_connection();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QWidget* build_body();
  void build_cloud(QWidget* body, QVBoxLayout* column, const common::Json& cfg);
  // Esc: closes; with changes, asks whether to save them, drop them or go on editing.
  void cancel_with_question();
  common::Json form_state() const;
  // Scrolls by -delta / 120 units (cut towards zero); one unit is a tenth of the visible height.
  void wheel(int delta);
  void bind_wheel(QWidget* widget);

  std::shared_ptr<main_shell::HostApp> app_;
  QScrollArea* canvas_ = nullptr;
  std::vector<QButtonGroup*> groups_;
  std::vector<std::optional<std::string>> initial_;
  std::array<std::array<QComboBox*, 5>, 12> menus_{};
  QLineEdit* server_ = nullptr;
  QLineEdit* alt_server_ = nullptr;
  QLineEdit* topic_ = nullptr;
  QLineEdit* token_ = nullptr;
  QLineEdit* device_name_ = nullptr;
  QLineEdit* machine_name_ = nullptr;
  common::Json opened_with_;  // form_state() when the window was built
  QLabel* test_result_ = nullptr;
};

}  // namespace anchor_features::ui
