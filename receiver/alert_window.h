#pragma once
// The host's full-screen alert: the alert type, machine name, message and a countdown, until "知道了". One
// window at a time: alerts that arrive while it is shown wait behind it, and the window says
// how many ("还有 N 条"); "知道了" shows the next one. The message wraps and the window scrolls
// it, so a message of any length (the server allows 4,000 characters) stays readable.
//
// UI thread only. The queue owns its window (deleted on close); `acknowledged` runs for each
// alert the user dismisses, with the alert's id.

#include <chrono>
#include <deque>
#include <functional>

#include <QObject>
#include <QPointer>
#include <QString>

class QLabel;
class QWidget;

namespace receiver {

struct FullScreenAlert {
  long long id = 0;  // the host's own number, handed back on "知道了"
  QString machine;
  int countdown = 0;
  QString message;
  std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
  QString type_name;  // the alert type's display name; empty when not known
};

class AlertWindowQueue : public QObject {
 public:
  using AcknowledgedFn = std::function<void(const FullScreenAlert&)>;

  AlertWindowQueue(QWidget* parent, AcknowledgedFn acknowledged);
  ~AlertWindowQueue() override;

  // Shows the alert now, or queues it behind the open window.
  void show(FullScreenAlert alert);
  // Acknowledges the alert on screen (the "知道了" button).
  void acknowledge();

  QWidget* window() const { return window_; }
  std::size_t waiting() const { return waiting_.size(); }
  // Runs after each window is shown (the host raises its bubble above it).
  std::function<void(QWidget*)> on_shown;

 private:
  void open(FullScreenAlert alert);
  void update_waiting();
  void update_countdown();

  QWidget* parent_;
  AcknowledgedFn acknowledged_;
  QPointer<QWidget> window_;
  QPointer<QLabel> waiting_label_;
  QPointer<QLabel> remaining_label_;
  FullScreenAlert current_;
  std::deque<FullScreenAlert> waiting_;
};

}  // namespace receiver
