// The road of an alert and the bubble's steps, on a view without widgets.

#include <gtest/gtest.h>

#include "anchor_features/anchor_features.h"
#include "fake_view.h"
#include "log_capture.h"
#include "queue_host.h"

using anchor_features::AnchorFeatures;
using common::Json;

// The tests only search the captured text from an offset they note beforehand, so messages logged
// by an earlier test cannot satisfy a later check.
extern std::shared_ptr<CaptureSink> anchor_log;

namespace {

// Joins the feature object to a view that draws nothing, so the bubble's state can be read
// directly. The host and features are created in the constructor body, when `saved` already
// exists, so the save made while AnchorFeatures is being constructed falls within its lifetime.
// The default policy "notice" keeps an alert from starting a remote session by itself.
struct Bubble {
  std::shared_ptr<QueueHost> host;
  std::shared_ptr<AnchorFeatures> features;
  std::shared_ptr<FakeView> view = std::make_shared<FakeView>();
  SavedConfigs saved;

  explicit Bubble(Json cfg = {{"receiver_mode", "anchor"}, {"remote_policy", "notice"}}) {
    host = std::make_shared<QueueHost>(std::move(cfg));
    features = std::make_shared<AnchorFeatures>(host);
    features->view = view;
    // The lambda holds its own shared pointer to the view, so it does not depend on this struct
    // staying at the same address.
    host->status_line = [v = view] { return v->status(); };
  }
};

}  // namespace

TEST(BubbleSteps, WhatItShowsByAlert) {
  struct Case {
    std::string priority;
    std::string message;
    bool offline;
    Json countdown;
    anchor_features::BubbleContent shown;
  };
  // Priority is compared without regard to case, so "HiGh" gives the urgent heading, while the
  // unknown "urgent" gets the ordinary one. A countdown given as text "15" is read as 15; -5 and
  // "soon" both end as 0. Being offline changes the status text and takes away the remote button.
  const Case cases[] = {
      {"normal", "请完成人脸验证", false, 60, {"直播机A", "接收报警：直播机A", "请完成人脸验证", "远程状态：等待处理", "剩余 60 秒", 0, true}},
      {"HiGh", "", false, "15", {"直播机A", "紧急报警：直播机A", "检测到需要处理的弹窗", "远程状态：等待处理", "剩余 15 秒", 0, true}},
      {"high", "掉线", true, -5, {"直播机A", "紧急报警：直播机A", "掉线", "设备离线，无法远程", "剩余 0 秒", 0, false}},
      {"urgent", "x", false, "soon", {"直播机A", "接收报警：直播机A", "x", "远程状态：等待处理", "剩余 0 秒", 0, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority + "/" + c.message);
    Bubble b;
    b.features->show_bubble("直播机A", c.countdown, c.message, c.priority, c.offline);
    auto shown = b.view->bubble();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->machine, c.shown.machine);
    EXPECT_EQ(shown->heading, c.shown.heading);
    EXPECT_EQ(shown->message, c.shown.message);
    EXPECT_EQ(shown->status, c.shown.status);
    EXPECT_EQ(shown->remaining, c.shown.remaining);
    EXPECT_EQ(shown->unhandled, c.shown.unhandled);
    EXPECT_EQ(shown->remote_button, c.shown.remote_button);
    EXPECT_TRUE(b.view->tick_pending());
  }
}

TEST(BubbleSteps, CountdownReplacementAndStatusRouting) {
  Bubble b;
  // From 2 the first tick shows 1 second, the second reaches 0 and switches to the timeout text,
  // and the third stays there.
  b.features->show_bubble("A", 2, "");
  const char* expected[] = {"剩余 1 秒", "已超时，请立即处理", "已超时，请立即处理"};
  for (const char* text : expected) {
    b.features->_bubble_tick();
    EXPECT_EQ(b.view->remaining(), text);
    EXPECT_TRUE(b.view->tick_pending()) << "it keeps ticking at 0";
  }
  EXPECT_EQ(b.features->bubble_countdown, 0);

  // The second argument names the machine the text belongs to, which decides whether it goes into
  // the bubble shown or is kept with a waiting alert.
  b.features->_set_status("A 远程会话已结束", "A");
  b.features->show_bubble("B", 30, "");
  b.host->pump_for(std::chrono::milliseconds(10));
  EXPECT_EQ(b.view->status(), "A 远程会话已结束") << "A is still the alert shown; B waits";
  EXPECT_EQ(b.view->bubble()->unhandled, 1);
  b.features->_set_status("B 已在远程连接队列中", "B");
  b.host->pump_for(std::chrono::milliseconds(10));
  EXPECT_EQ(b.view->status(), "A 远程会话已结束") << "a text about B does not land in A's bubble";
  // Handling A brings up B with the status stored while it waited, and the count of waiting alerts
  // falls from 1 to 0.
  b.features->_acknowledge();
  EXPECT_EQ(b.features->bubble_machine, "B");
  EXPECT_EQ(b.view->status(), "B 已在远程连接队列中");
  EXPECT_EQ(b.view->bubble()->unhandled, 0);

  b.features->close_bubble();
  EXPECT_FALSE(b.view->bubble_open());
  EXPECT_EQ(b.features->bubble_machine, "B") << "kept after closing";
  // A tick that arrives after closing must not schedule another, or the ticking would go on
  // without a window.
  b.features->_bubble_tick();
  EXPECT_FALSE(b.view->tick_pending()) << "nothing left to tick";
  b.features->show_bubble("C", 30, "");
  EXPECT_EQ(b.view->bubble()->unhandled, 0) << "a bubble closed by the host leaves nothing waiting";
}

TEST(BubbleSteps, AWindowThatCannotBeShownIsLoggedAndNotRecorded) {
  // Covers both ways of failing: a view that refuses to open, and no view at all. Either way
  // show_bubble logs the failure instead of throwing, and records no machine as shown.
  for (bool with_view : {true, false}) {
    SCOPED_TRACE(with_view);
    Bubble b;
    if (with_view) {
      b.view->fail_open = true;
    } else {
      b.features->view.reset();
    }
    std::size_t log_start = anchor_log->text().size();
    EXPECT_NO_THROW(b.features->show_bubble("m", 30, ""));
    EXPECT_NE(anchor_log->text().find("显示主播接收端气泡失败", log_start), std::string::npos);
    EXPECT_EQ(b.features->bubble_machine, "");
    EXPECT_FALSE(b.view->tick_pending());
    if (!with_view) {
      // Unlike show_bubble, opening the settings without a view reports the failure to its caller.
      EXPECT_THROW(b.features->open_settings(), std::runtime_error);
    }
  }
  Bubble b;
  b.features->open_settings();
  EXPECT_EQ(b.view->settings_opened(), 1);
}

TEST(OnAlert, DispatchByOptions) {
  struct Case {
    const char* name;
    Json cfg;
    bool offline;
    std::size_t tasks;  // UI hand-overs
    bool bubble;
    bool fullscreen;
  };
  // Lays the case's own keys over a configuration that enables the receiver, replacing a default
  // where both have the same key.
  auto cfg = [](Json extra) {
    Json c = {{"receiver_mode", "anchor"}, {"remote_policy", "notice"}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    return c;
  };
  const Case cases[] = {
      {"disabled", {{"receiver_mode", "viewer"}}, false, 0, false, false},
      {"silent type", cfg({{"alert_type_settings", {{"face_verify", {{"remote_policy", "silent"}}}}}}), false, 0, false, false},
      {"fullscreen in capitals", cfg({{"alert_type_settings", {{"face_verify", {{"display_mode", "FullScreen"}}}}}}), false, 1,
       false, true},
      {"global fullscreen", cfg({{"alert_display_mode", "fullscreen"}}), false, 1, false, true},
      {"unknown mode shows the bubble", cfg({{"alert_display_mode", "banner"}}), false, 1, true, false},
      {"offline bubble", cfg({}), true, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bubble b(c.cfg);
    b.features->on_alert("直播机A", "45", "请完成人脸验证", "normal", c.offline, "face_verify");
    // Must be read before pumping, because pumping runs the queued work. Bubble and full screen
    // each cost one hand-over, while a disabled receiver or a silent type costs none.
    EXPECT_EQ(b.host->queued(), c.tasks);
    b.host->pump_for(std::chrono::milliseconds(10));
    EXPECT_EQ(b.view->bubble_open(), c.bubble);
    EXPECT_EQ(b.host->fullscreen_calls(),
              c.fullscreen ? std::vector<std::string>{"直播机A|45|请完成人脸验证"} : std::vector<std::string>{});
    b.features->close_bubble();
  }
}

TEST(OnAlert, FailingUiCallReachesTheCallerAndOpensNothing) {
  // Policy "auto" would let the alert lead to a remote session, so the empty status and session
  // lists below show that the failed hand-over stopped it first.
  Bubble b({{"receiver_mode", "anchor"}, {"remote_policy", "auto"}, {"cloud", {{"server", "http://127.0.0.1:1"}}}});
  b.host->fail_ui_call = true;
  EXPECT_THROW(b.features->on_alert("m", 5, "x"), std::runtime_error);
  b.host->fail_ui_call = false;
  // Gives work that might have been started in the background time to show itself before the lists
  // are checked.
  b.host->pump_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(b.host->statuses().empty());
  EXPECT_TRUE(b.features->active_remote().empty());
}

