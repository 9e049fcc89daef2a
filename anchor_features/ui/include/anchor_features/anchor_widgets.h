#pragma once
// The features' widgets: the bubble, a small frameless window in the bottom-right corner of the
// screen with the alert's heading, message (whole lines, scrolling past six), status line (with
// "重试" when the viewer page could not be opened), countdown, how many alerts wait behind it,
// and its buttons ("全部知道了" while others wait, "立即远程", "知道了"); the warning
// dialog; the settings window. The features decide what they show (alert_view.h).
//
// Threads: UI thread only, attaching included. Ownership: the features own their view; the view
// holds them weakly, so a button pressed after they are gone does nothing. The bubble and
// dialogs are children of the host's `root` (top-level windows when there is none) and delete
// themselves when closed.

#include <memory>
#include <string>

#include <QPointer>

#include "anchor_features/alert_view.h"
#include "anchor_features/anchor_features.h"

class QLabel;
class QPushButton;
class QTimer;
class QWidget;

namespace anchor_features {

class AnchorWidgets : public AlertView {
 public:
  // Makes the widget view of `features` and attaches it as their `view`.
  static std::shared_ptr<AnchorWidgets> attach(const std::shared_ptr<AnchorFeatures>& features);
  explicit AnchorWidgets(std::weak_ptr<AnchorFeatures> features);

  void open_bubble(const BubbleContent& content) override;
  bool bubble_open() const noexcept override;
  void set_status_line(const std::string& text) noexcept override;
  void set_remaining_line(const std::string& text) noexcept override;
  void set_retry(bool shown) noexcept override;
  void set_waiting(int count) noexcept override;
  void schedule_tick() noexcept override;
  void close_bubble() noexcept override;
  void show_warning(const std::string& text) noexcept override;
  void open_settings() override;

  // The open bubble's widgets: the window, the pending tick, the status line and the countdown
  // line; null while no bubble is open.
  QPointer<QWidget> bubble_win;
  QPointer<QTimer> bubble_timer;
  QPointer<QLabel> bubble_status;
  QPointer<QLabel> bubble_remaining;
  QPointer<QPushButton> bubble_retry;  // "重试" of the status line
  QPointer<QLabel> bubble_pending;     // "还有 N 条未处理"
  QPointer<QPushButton> bubble_all;    // "全部知道了"

 private:
  // Sizes the bubble to its content (430 wide, at least 210 high) and keeps it 24 from the
  // right and 70 from the bottom of the screen.
  void fit_bubble() noexcept;
  std::weak_ptr<AnchorFeatures> features_;
};

}  // namespace anchor_features
