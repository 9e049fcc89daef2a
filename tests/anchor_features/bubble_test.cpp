/*
 * Runs the alert bubble against real Qt widgets, finding labels and buttons by object name and
 * clicking them as a user would. An alert enters through show_bubble, waits behind the one shown
 * if there is one, and leaves when it is acknowledged or the bubble is closed. Status texts pass
 * through the host's queue, so the tests pump it before reading them. Countdown ticks are called
 * directly, and the test of several alerts replaces the clock, so no test waits for real seconds.
 * The remaining checks concern the window's placement and how a long message scrolls.
 */
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <gtest/gtest.h>

#include "anchor_features/anchor_features.h"
#include "anchor_features/anchor_widgets.h"
#include "queue_host.h"

using anchor_features::AnchorFeatures;
using anchor_features::AnchorWidgets;
using common::Json;

namespace {

// Connects the features to real widgets. `attach` comes last because it needs the finished
// features object, and the default policy "notice" keeps alerts from starting remote sessions.
struct Bubble {
  std::shared_ptr<QueueHost> host;
  std::shared_ptr<AnchorFeatures> features;
  std::shared_ptr<AnchorWidgets> widgets;
  SavedConfigs saved;

  explicit Bubble(Json cfg = {{"receiver_mode", "anchor"}, {"remote_policy", "notice"}}) {
    host = std::make_shared<QueueHost>(std::move(cfg));
    features = std::make_shared<AnchorFeatures>(host);
    widgets = AnchorWidgets::attach(features);
  }
  std::string text(const char* name) const {
    auto* w = widgets->bubble_win ? widgets->bubble_win->findChild<QWidget*>(name) : nullptr;
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text().toStdString();
    return w != nullptr ? w->property("plain_text").toString().toStdString() : "<none>";  // the message
  }
  bool has_button(const char* name) const {
    return widgets->bubble_win && widgets->bubble_win->findChild<QPushButton*>(name) != nullptr;
  }
};

}  // namespace

TEST(Bubble, TextsByAlert) {
  struct Case {
    std::string priority;
    std::string message;
    bool offline;
    Json countdown;
    std::string heading, shown_message, status, remaining;
  };
  // "urgent" is not a known high priority and gets the ordinary heading, an empty message is
  // replaced by a standard sentence, and countdowns that are negative or not a number show 0
  // seconds.
  const Case cases[] = {
      {"normal", "请完成人脸验证", false, 60, "接收报警：直播机A", "请完成人脸验证", "远程状态：等待处理", "剩余 60 秒"},
      {"HiGh", "", false, "15", "紧急报警：直播机A", "检测到需要处理的弹窗", "远程状态：等待处理", "剩余 15 秒"},
      {"high", "掉线", true, -5, "紧急报警：直播机A", "掉线", "设备离线，无法远程", "剩余 0 秒"},
      {"urgent", "x", false, "soon", "接收报警：直播机A", "x", "远程状态：等待处理", "剩余 0 秒"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority + "/" + c.message);
    Bubble b;
    b.features->show_bubble("直播机A", c.countdown, c.message, c.priority, c.offline);
    ASSERT_TRUE(b.widgets->bubble_win);
    EXPECT_EQ(b.text("heading"), c.heading);
    EXPECT_EQ(b.text("message"), c.shown_message);
    EXPECT_EQ(b.text("status"), c.status);
    EXPECT_EQ(b.text("remaining"), c.remaining);
    EXPECT_TRUE(b.has_button("acknowledge"));
    // An offline device cannot be connected to, so the button is absent rather than disabled.
    EXPECT_EQ(b.has_button("remote_now"), !c.offline);
    b.features->close_bubble();
  }
}

TEST(Bubble, WindowPlacementAndFlags) {
  Bubble b;
  b.features->show_bubble("m", 5, "");
  QWidget* win = b.widgets->bubble_win;
  ASSERT_NE(win, nullptr);
  QRect screen = QGuiApplication::primaryScreen()->geometry();
  // The bubble sits 24 pixels from the right edge and 70 from the bottom. On a 1920 by 1080 screen
  // its corner would be at 1920 - 430 - 24 = 1466 and 1080 - 210 - 70 = 800.
  EXPECT_EQ(win->geometry(), QRect(screen.width() - 430 - 24, screen.height() - 210 - 70, 430, 210));
  EXPECT_TRUE(win->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(win->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(win->isVisible());
}

TEST(Bubble, CountdownTicksToTimeoutAndKeepsTicking) {
  Bubble b;
  // Starting at 1, the first tick already reaches 0. The second proves that the value does not go
  // below 0 and that the timer is left running.
  b.features->show_bubble("m", 1, "");
  ASSERT_TRUE(b.widgets->bubble_timer);
  EXPECT_TRUE(b.widgets->bubble_timer->isActive());
  EXPECT_EQ(b.widgets->bubble_timer->interval(), 1000);
  const char* expected[] = {"已超时，请立即处理", "已超时，请立即处理"};
  for (const char* text : expected) {
    b.features->_bubble_tick();
    EXPECT_EQ(b.text("remaining"), text);
    EXPECT_EQ(b.features->bubble_countdown, 0);
    EXPECT_TRUE(b.widgets->bubble_timer->isActive());
  }
  // After closing, the next alert must start from its own countdown and not from the 0 left
  // behind: 3 less one tick is 2.
  b.features->close_bubble();
  b.features->show_bubble("m", 3, "");
  b.features->_bubble_tick();
  EXPECT_EQ(b.text("remaining"), "剩余 2 秒");
}

TEST(Bubble, ANewAlertWaitsBehindTheOneShownAndClosingForgetsBoth) {
  Bubble b;
  b.features->show_bubble("A", 30, "");
  // QPointer becomes null when its object is destroyed, so these two reveal whether the second
  // alert replaced the window or its timer.
  QPointer<QWidget> first = b.widgets->bubble_win;
  QPointer<QTimer> first_timer = b.widgets->bubble_timer;
  b.features->show_bubble("B", 30, "");
  // Runs deletions requested with deleteLater now; otherwise a window already marked for deletion
  // would still look alive in the next check.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(first.isNull()) << "the alert shown stays until it is handled";
  EXPECT_TRUE(first_timer && first_timer->isActive());
  EXPECT_EQ(b.text("heading"), "接收报警：A");
  EXPECT_EQ(b.text("unhandled"), "还有 1 条未处理");

  b.features->close_bubble();
  EXPECT_TRUE(b.widgets->bubble_win.isNull());
  EXPECT_TRUE(b.features->bubble_waiting.empty());
  b.features->_bubble_tick();  // nothing left to tick
  // A status that arrives after closing must neither fail nor bring the window back.
  b.features->_set_status("late text");
  b.host->pump_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(b.widgets->bubble_win.isNull());
}

TEST(Bubble, EachAlertKeepsItsOwnStatusWhileItWaits) {
  Bubble b;
  b.features->show_bubble("A", 30, "");
  b.features->show_bubble("B", 30, "");
  b.features->_set_status("A 远程会话已结束", "A");
  b.features->_set_status("B 已在远程连接队列中", "B");
  b.host->pump_for(std::chrono::milliseconds(10));
  EXPECT_EQ(b.text("status"), "A 远程会话已结束");
  // Until this click B has no window of its own, so its status must have been stored with the
  // waiting alert.
  b.widgets->bubble_win->findChild<QPushButton*>("acknowledge")->click();
  EXPECT_EQ(b.text("heading"), "接收报警：B");
  EXPECT_EQ(b.text("status"), "B 已在远程连接队列中") << "B's news, kept while it waited";
}

// Five alerts at once: "知道了" handles the one shown and the oldest waiting one comes up at once,
// with what is left of its own countdown; "全部知道了" handles the rest.
TEST(Bubble, AcknowledgeOneOfFive) {
  struct Case {
    const char* name;
    std::vector<const char*> clicks;  // button object names, in order
    std::vector<std::string> handled;
    std::string shown;  // the heading's machine afterwards; "" closed
    std::string waiting, all;
  };
  // The waiting count leaves out the alert shown, while the button for all includes it: five
  // alerts give 4 and 5, and after one click 3 and 4. With a single alert left both are hidden,
  // which the table writes as empty text.
  const Case cases[] = {
      {"none", {}, {}, "A", "还有 4 条未处理", "全部知道了（5 条）"},
      {"one", {"acknowledge"}, {"A"}, "B", "还有 3 条未处理", "全部知道了（4 条）"},
      {"four", {"acknowledge", "acknowledge", "acknowledge", "acknowledge"}, {"A", "B", "C", "D"}, "E", "", ""},
      {"five", {"acknowledge", "acknowledge", "acknowledge", "acknowledge", "acknowledge"}, {"A", "B", "C", "D", "E"}, "", "", ""},
      {"two then all", {"acknowledge", "acknowledge", "acknowledge_all"}, {"A", "B", "C", "D", "E"}, "", "", ""},
      {"all", {"acknowledge_all"}, {"A", "B", "C", "D", "E"}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bubble b;
    // Shared with the lambda that replaces the clock, so moving the value forward here changes the
    // time the features see.
    auto clock = std::make_shared<double>(1000.0);
    b.features->timing.now_s = [clock] { return *clock; };
    std::vector<std::string> handled;
    std::vector<long long> ids;
    // Records machine and id for each alert handled, including those handled together, so the
    // order can be checked.
    b.features->on_bubble_acknowledged = [&](const std::string& machine, long long id) {
      handled.push_back(machine);
      ids.push_back(id);
    };
    for (const char* m : {"A", "B", "C", "D", "E"}) {
      // Ids follow the letters, A with 100 up to E with 104, which lets the check below work them
      // out from the position.
      b.features->show_bubble(m, 60, std::string("报警 ") + m, "normal", false, 100 + (m[0] - 'A'));
      *clock += 1;  // one second apart
    }
    *clock += 10;  // the streamer looks 10 s after the last
    for (const char* name : c.clicks) {
      // Looked up again for every click, because the previous one may have changed or closed the
      // window.
      auto* button = b.widgets->bubble_win->findChild<QPushButton*>(name);
      ASSERT_NE(button, nullptr) << name;
      // Asks whether the button is hidden within its window; a button can exist and still be
      // hidden when there is nothing more to handle.
      ASSERT_TRUE(button->isVisibleTo(b.widgets->bubble_win)) << name;
      button->click();
    }
    EXPECT_EQ(handled, c.handled);
    // Oldest first: the first alert handled must carry 100, the next 101, also when one click
    // handles several.
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], 100 + static_cast<long long>(i));
    if (c.shown.empty()) {
      EXPECT_TRUE(b.widgets->bubble_win.isNull());
      continue;
    }
    ASSERT_FALSE(b.widgets->bubble_win.isNull());
    EXPECT_EQ(b.text("heading"), "接收报警：" + c.shown);
    EXPECT_EQ(b.text("message"), "报警 " + c.shown);
    // Treats a hidden widget like a missing one, since its old text may still be set although the
    // user cannot see it.
    auto visible_text = [&](const char* name) -> std::string {
      auto* w = b.widgets->bubble_win->findChild<QWidget*>(name);
      if (w == nullptr || !w->isVisibleTo(b.widgets->bubble_win)) return "";
      if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
      return qobject_cast<QPushButton*>(w)->text().toStdString();
    };
    EXPECT_EQ(visible_text("unhandled"), c.waiting);
    EXPECT_EQ(visible_text("acknowledge_all"), c.all);
    // Its own countdown: 60 s from its arrival (A at +0 ... E at +4), looked at 15 s after A came.
    // (A, shown from its arrival, counts down by its own ticks, which this test does not run.)
    const int arrived = c.shown[0] - 'A';
    // Waiting does not stop an alert's countdown. After one click B is shown; it came 1 second
    // after A, so 60 - (15 - 1) = 46 seconds are left. After four clicks E has 60 - (15 - 4) = 49.
    const int left = c.clicks.empty() ? 60 : 60 - (15 - arrived);
    EXPECT_EQ(b.text("remaining"), "剩余 " + std::to_string(left) + " 秒");
  }
}

// The message shows whole lines: a long one scrolls in steps of one line, and every position
// leaves the first and the last visible line whole.
TEST(Bubble, ALongMessageShowsWholeLinesAndScrolls) {
  Bubble b;
  QString message;
  // Forty lines are far more than the six the area can show, so scrolling is needed.
  for (int i = 1; i <= 40; ++i) message += QStringLiteral("第 %1 行：请立即处理直播间弹窗\n").arg(i);
  b.features->show_bubble("m", 60, message.toStdString());
  auto* area = b.widgets->bubble_win->findChild<QScrollArea*>("message_area");
  ASSERT_NE(area, nullptr);
  QWidget* label = area->widget();
  EXPECT_EQ(b.text("message"), message.toStdString()) << "the whole text, not a cut one";
  // Each line of the text is at least one drawn line, and the area shows six whole ones.
  const int pitch = area->verticalScrollBar()->singleStep();
  ASSERT_GE(pitch, QFontMetrics(label->font()).height());
  EXPECT_GE(label->height() / pitch, 40);
  // The height is a whole multiple of the line step; any remainder would leave a line cut at the
  // edge.
  EXPECT_EQ(area->height(), 6 * pitch);
  auto* bar = area->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  // The first three values are chosen to fall between lines where the step is larger than 2, so
  // the bar has to move them to a line boundary. The maximum must already lie on one.
  for (int value : {1, pitch / 2 + 1, pitch * 3 + 2, bar->maximum()}) {
    bar->setValue(value);
    EXPECT_EQ(bar->value() % pitch, 0) << value;
  }
  // Since the visible height is also a multiple of the step, this keeps the lowest scroll position
  // on a line boundary.
  EXPECT_EQ(label->height() % pitch, 0);
  QWidget* win = b.widgets->bubble_win;
  QRect screen = QGuiApplication::primaryScreen()->geometry();
  EXPECT_EQ(win->width(), 430);
  // QRect::bottom() is the last row inside the rectangle, hence the + 1. The 70 pixel gap below
  // stays the same while the window gets taller.
  EXPECT_EQ(win->geometry().bottom() + 1, screen.height() - 70) << "it grows upwards";
  EXPECT_TRUE(b.widgets->bubble_win->findChild<QLabel*>("message_hint")->isVisibleTo(win));
}

TEST(Acknowledge, StopsAlarmAndClosesWithoutEndingSessionsByDefault) {
  Bubble b;
  b.features->show_bubble("m", 5, "");
  b.widgets->bubble_win->findChild<QPushButton*>("acknowledge")->click();
  // One click must set the stop signal, call the host's alarm stop exactly once and remove the
  // window.
  EXPECT_TRUE(b.host->_alert_stop().is_set());
  EXPECT_EQ(b.host->alarm_stops.load(), 1);
  EXPECT_TRUE(b.widgets->bubble_win.isNull());
}
