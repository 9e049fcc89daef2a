#pragma once
// The host's full-screen alert: machine name, message and a countdown, until "知道了".

#include <functional>

#include <QString>

class QWidget;

namespace receiver {

// Shows the alert over the whole screen; `acknowledged` runs when the user dismisses it.
// The window deletes itself when closed.
void show_alert_window(QWidget* parent, const QString& machine, int countdown, const QString& message,
                       std::function<void()> acknowledged);

}  // namespace receiver
