#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

#include "anchor_features/anchor_features.h"
#include "anchor_features/anchor_widgets.h"
#include "queue_host.h"

using anchor_features::AnchorFeatures;
using anchor_features::AnchorWidgets;
using common::Json;

namespace {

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
    auto* label = widgets->bubble_win ? widgets->bubble_win->findChild<QLabel*>(name) : nullptr;
    return label != nullptr ? label->text().toStdString() : "<none>";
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
  EXPECT_EQ(win->geometry(), QRect(screen.width() - 430 - 24, screen.height() - 210 - 70, 430, 210));
  EXPECT_TRUE(win->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(win->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(win->isVisible());
}

TEST(Bubble, CountdownTicksToTimeoutAndKeepsTicking) {
  Bubble b;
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
  b.features->show_bubble("m", 3, "");
  b.features->_bubble_tick();
  EXPECT_EQ(b.text("remaining"), "剩余 2 秒");
}

TEST(Bubble, ANewBubbleReplacesTheOldAndStopsItsCountdown) {
  Bubble b;
  b.features->show_bubble("A", 30, "");
  QPointer<QWidget> first = b.widgets->bubble_win;
  QPointer<QTimer> first_timer = b.widgets->bubble_timer;
  b.features->show_bubble("B", 30, "");
  EXPECT_FALSE(first_timer && first_timer->isActive());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(b.features->bubble_machine, "B");
  EXPECT_EQ(b.text("heading"), "接收报警：B");

  b.features->close_bubble();
  EXPECT_TRUE(b.widgets->bubble_win.isNull());
  EXPECT_EQ(b.features->bubble_machine, "B") << "kept after closing";
  b.features->_bubble_tick();  // nothing left to tick
  b.features->_set_status("late text");
  b.host->pump_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(b.widgets->bubble_win.isNull());
}

TEST(Bubble, StatusReachesOnlyItsOwnMachinesBubble) {
  Bubble b;
  b.features->show_bubble("A", 30, "");
  b.features->_set_status("A 远程会话已结束", "A");
  b.features->show_bubble("B", 30, "");
  b.host->pump_for(std::chrono::milliseconds(10));
  EXPECT_EQ(b.text("status"), "远程状态：等待处理") << "a text about A arrived after B's bubble replaced A's";
  b.features->_set_status("B 已在远程连接队列中", "B");
  b.host->pump_for(std::chrono::milliseconds(10));
  EXPECT_EQ(b.text("status"), "B 已在远程连接队列中");
}

TEST(Bubble, ReplacedUnacknowledgedAlertsAreCounted) {
  Bubble b;
  auto pending = [&] {
    auto* label = b.widgets->bubble_win->findChild<QLabel*>("unhandled");
    return label->isVisibleTo(b.widgets->bubble_win) ? label->text().toStdString() : std::string();
  };
  b.features->show_bubble("A", 30, "");
  EXPECT_EQ(pending(), "");
  b.features->show_bubble("B", 30, "");
  b.features->show_bubble("A", 30, "");
  EXPECT_EQ(pending(), "还有 2 条未处理");
  std::vector<std::string> acknowledged;
  b.features->on_bubble_acknowledged = [&](const std::string& machine) { acknowledged.push_back(machine); };
  b.features->_acknowledge();
  EXPECT_EQ(acknowledged, std::vector<std::string>{"A"});
  b.features->show_bubble("C", 30, "");
  EXPECT_EQ(pending(), "") << "acknowledging handled the ones it covered";
  b.features->close_bubble();
  b.features->show_bubble("D", 30, "");
  EXPECT_EQ(pending(), "") << "a bubble closed by the host replaces nothing";
}

TEST(Acknowledge, StopsAlarmAndClosesWithoutEndingSessionsByDefault) {
  Bubble b;
  b.features->show_bubble("m", 5, "");
  b.widgets->bubble_win->findChild<QPushButton*>("acknowledge")->click();
  EXPECT_TRUE(b.host->_alert_stop().is_set());
  EXPECT_EQ(b.host->alarm_stops.load(), 1);
  EXPECT_TRUE(b.widgets->bubble_win.isNull());
}
