#pragma once
// The features' widgets: the bubble, a small frameless window in the bottom-right corner of the
// screen with the alert's heading, message, status line, countdown and two buttons; the warning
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

 private:
  std::weak_ptr<AnchorFeatures> features_;
};

}  // namespace anchor_features
