/*
 * Drives the real settings window through its child widgets and checks both what it shows for a
 * given configuration and what it writes back. The Settings fixture builds a host, the features
 * and the widgets, opens the window and finds controls by object name. Edits stay in the widgets
 * until a save, after which tests read the host's configuration and the recorded saves. Further
 * tests cover size, wheel scrolling, keyboard handling and the connection test, which runs against
 * a local server.
 */
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QScreen>
#include <QTest>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <limits>

#include "anchor_features/anchor_features.h"
#include "anchor_features/anchor_widgets.h"
#include "anchor_features/settings_model.h"
#include "queue_host.h"
#include "remote_fixture.h"
#include "ui/settings_window.h"

using anchor_features::AnchorFeatures;
using common::Json;

namespace {

// Visibility is part of the test because a closed window may still be listed until its deferred
// delete runs. An empty result therefore means "closed", which is how the tests below detect a
// finished save or cancel.
std::vector<QWidget*> settings_windows() {
  std::vector<QWidget*> out;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == "anchor_settings" && w->isVisible()) out.push_back(w);
  }
  return out;
}

// Members are built in declaration order and destroyed in reverse, so the save recorder exists
// before the host and features and outlives both. The window is a plain pointer that this struct
// does not own: once the window closes, the pointer must be set again before the helpers are used.
struct Settings {
  SavedConfigs saved;
  std::shared_ptr<QueueHost> host;
  std::shared_ptr<AnchorFeatures> features;
  QWidget* window = nullptr;

  explicit Settings(Json cfg) {
    host = std::make_shared<QueueHost>(std::move(cfg));
    features = std::make_shared<AnchorFeatures>(host);  // disabled: the configuration stays as given
    anchor_features::AnchorWidgets::attach(features);
    features->open_settings();
    auto all = settings_windows();
    // Null when no window opened; WindowLayout asserts on this before touching anything else.
    window = all.empty() ? nullptr : all.back();
  }
  // Closes whatever a test left open and flushes the deferred deletes, so the next fixture does
  // not pick up an old window.
  ~Settings() {
    for (QWidget* w : settings_windows()) w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Buttons are named "key:index", such as "remote_policy:2". Gives null when the group has no
  // such index.
  QRadioButton* radio(const std::string& key, int index) const {
    return window->findChild<QRadioButton*>(QString::fromStdString(key + ":" + std::to_string(index)));
  }
  // The checked option's index, -1 when none is.
  int checked(const std::string& key) const {
    // Three is the largest group size. In a group of two, index 2 finds no button and the null
    // check skips it.
    for (int i = 0; i < 3; ++i) {
      if (auto* r = radio(key, i); r && r->isChecked()) return i;
    }
    return -1;
  }
  QComboBox* menu(const std::string& type, const std::string& field) const {
    return window->findChild<QComboBox*>(QString::fromStdString(type + ":" + field));
  }
  // The name must belong to an existing button, as the result is used unchecked. click() runs the
  // connected slots before it returns, so the effects can be checked on the next line.
  void click(const char* name) const { window->findChild<QPushButton*>(name)->click(); }
};

}  // namespace

TEST(Settings, WindowLayout) {
  Settings s(Json::object());
  ASSERT_NE(s.window, nullptr);
  EXPECT_EQ(s.window->windowTitle().toStdString(), "主播接收端设置");
  // The expected size is computed from the screen the window is really on, so the test does not
  // depend on one display size.
  auto fit = anchor_features::ui::fit_settings_window(s.window->screen()->availableGeometry());
  EXPECT_EQ(s.window->minimumSize(), fit.minimum);
  EXPECT_EQ(s.window->size(), fit.size);
  EXPECT_TRUE(s.window->windowFlags() & Qt::WindowStaysOnTopHint);
  // One term per radio group, 16 buttons in all. The menus below are twelve alert types times five
  // fields, 60 in all.
  EXPECT_EQ(s.window->findChildren<QRadioButton*>().size(), 2 + 3 + 3 + 2 + 3 + 3);
  EXPECT_EQ(s.window->findChildren<QComboBox*>().size(), 12 * 5);
  EXPECT_EQ(s.menu("other", "remote_delay")->itemText(3).toStdString(), "10 秒");
}

TEST(Settings, InitialSelections) {
  Json cfg = {{"remote_max_windows", 0},
              {"remote_quality", "CLEAR"},
              {"remote_duplicate_policy", ""},
              {"alert_type_settings",
               {{"auth", {{"remote_delay", 7}, {"sound", true}, {"speak", "off"}, {"remote_policy", "silent"}}},
                {"violation", {{"remote_delay", 5}, {"display_mode", "fullscreen"}}}}}};
  Settings s(cfg);
  struct Case {
    const char* key;
    int index;
  };
  const Case radios[] = {
      {"alert_display_mode", 0},       // missing: the default "bubble"
      {"remote_policy", -1},           // missing and without a default: nothing selected
      {"remote_quality", -1},          // "CLEAR" matches no button
      {"remote_duplicate_policy", 0},  // empty text: the default
      {"remote_max_windows", 2},       // 0: "不限制"
      {"remote_auto_close", 0},
  };
  for (const auto& c : radios) EXPECT_EQ(s.checked(c.key), c.index) << c.key;
  struct MenuCase {
    const char* type;
    const char* field;
    const char* label;
  };
  // A stored value without a matching entry shows the menu's default, whether its number is
  // unknown or its type is wrong. face_verify has no stored settings at all and shows the default
  // too.
  const MenuCase menus[] = {
      {"auth", "remote_delay", "立即"},  // 7 is no option
      {"auth", "sound", "跟随全局"},     // a boolean is no option
      {"auth", "speak", "关闭"},        {"auth", "remote_policy", "静默处理"},
      {"violation", "remote_delay", "5 秒"}, {"violation", "display_mode", "全屏"},
      {"face_verify", "remote_policy", "跟随默认"},
  };
  for (const auto& m : menus) EXPECT_EQ(s.menu(m.type, m.field)->currentText().toStdString(), m.label) << m.type << m.field;
}

TEST(Settings, SaveWritesEveryFieldAndClosesCancelWritesNothing) {
  Json cfg = {{"remote_quality", "CLEAR"}, {"remote_max_windows", 5}, {"alert_type_settings", {{"auth", {{"remote_delay", 7}}}}}};
  {
    Settings cancel(cfg);
    cancel.radio("remote_policy", 2)->setChecked(true);
    cancel.click("cancel");
    EXPECT_TRUE(settings_windows().empty());
    EXPECT_EQ(cancel.host->cfg().snapshot(), cfg);
    EXPECT_EQ(cancel.saved.count(), 0);
  }
  Settings s(cfg);
  s.radio("remote_policy", 1)->setChecked(true);
  s.radio("alert_display_mode", 1)->setChecked(true);
  // Index 3 is the "10 秒" entry and is stored as the number 10, not as the index or the label.
  s.menu("hang_up", "remote_delay")->setCurrentIndex(3);
  // Full screen is index 2 in this menu but index 1 in the global radio group above.
  s.menu("face_verify", "display_mode")->setCurrentIndex(2);
  s.click("save");
  EXPECT_TRUE(settings_windows().empty());

  Json saved = s.host->cfg().snapshot();
  EXPECT_EQ(s.saved.count(), 1);
  EXPECT_EQ(s.saved.last(), saved);
  EXPECT_EQ(saved["remote_policy"], "notice");
  EXPECT_EQ(saved["alert_display_mode"], "fullscreen");
  EXPECT_EQ(saved["remote_quality"], "CLEAR") << "a value no button has is written back unchanged";
  EXPECT_EQ(saved["remote_max_windows"], 5) << "as a whole number";
  EXPECT_EQ(saved["remote_auto_close"], "never");
  // The stored 7 has no menu entry, so the menu showed "立即" and saving writes that entry's 0. This
  // differs from the global groups, where an unmatched value survives.
  EXPECT_EQ(saved["alert_type_settings"]["auth"]["remote_delay"], 0);
  EXPECT_EQ(saved["alert_type_settings"]["hang_up"]["remote_delay"], 10);
  EXPECT_EQ(saved["alert_type_settings"]["face_verify"]["display_mode"], "fullscreen");
  // The configuration named only "auth", yet saving writes out all twelve types with all five
  // fields.
  ASSERT_EQ(saved["alert_type_settings"].size(), 12u);
  for (const auto& type : anchor_features::ALERT_TYPES) {
    EXPECT_EQ(saved["alert_type_settings"][std::string(type.key)].size(), 5u) << type.key;
  }
}

TEST(Settings, UnlimitedWindowsRoundTripInOneWindow) {
  Settings s(Json::object());
  s.features->open_settings();
  auto windows = settings_windows();
  ASSERT_EQ(windows.size(), 1u) << "a second 设置 brings the open window forward";
  EXPECT_EQ(windows[0], s.window);
  windows[0]->findChild<QRadioButton*>("remote_max_windows:2")->setChecked(true);
  windows[0]->findChild<QPushButton*>("save")->click();
  EXPECT_EQ(s.host->cfg().get("remote_max_windows"), 0);
  // JSON numbers compare by value, so 0.0 would pass the line above; this check pins the stored
  // type to an integer.
  EXPECT_TRUE(s.host->cfg().get("remote_max_windows").is_number_integer());

  s.features->open_settings();
  // The save closed the first window, so the fixture must be pointed at the new one before
  // checked() looks inside it.
  s.window = settings_windows().back();
  EXPECT_EQ(s.checked("remote_max_windows"), 2);
}

TEST(Settings, WheelOverAnyBodyWidgetScrollsTheBody) {
  Settings s(Json::object());
  // Made small so that the content is taller than the view. Without a scroll range the checks
  // below would prove nothing, hence the assertion on the bar's maximum.
  s.window->resize(720, 700);
  QCoreApplication::processEvents();
  auto* bar = s.window->findChild<QScrollArea*>("canvas")->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  QComboBox* menu = s.menu("notice", "sound");
  // A radio button, a menu and the bare body: the wheel must scroll the same way whichever of them
  // receives the event.
  QWidget* targets[] = {s.radio("remote_quality", 1), menu, s.window->findChild<QWidget*>("body")};
  for (QWidget* target : targets) {
    bar->setValue(0);
    auto wheel = [&](int delta) {
      // Only the angle delta is filled in. Qt counts 120 per ordinary wheel notch, and a negative
      // value scrolls down.
      QWheelEvent event(QPointF(5, 5), target->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, delta), Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
      QCoreApplication::sendEvent(target, &event);
    };
    wheel(-240);  // two notches towards the user: down
    int down = bar->value();
    EXPECT_GT(down, 0) << target->objectName().toStdString();
    wheel(60);  // less than a notch: nothing
    EXPECT_EQ(bar->value(), down);
    wheel(120);
    EXPECT_LT(bar->value(), down);
    // The smallest int has no positive counterpart, so merely negating it would overflow.
    wheel(std::numeric_limits<int>::min());  // a runaway device: to the end, no overflow
    EXPECT_EQ(bar->value(), bar->maximum());
    wheel(std::numeric_limits<int>::max());
    EXPECT_EQ(bar->value(), 0);
  }
  // A combo box normally changes its selection on a wheel event, which here would silently alter a
  // setting while scrolling.
  EXPECT_EQ(menu->currentIndex(), 0) << "the menu under the mouse keeps its choice";
}

TEST(Settings, FitsSmallScreensWithItsButtonsVisible) {
  struct Case {
    QRect available;
    QSize size, minimum;
  };
  // The two smaller screens leave 40 pixels free: 728 - 40 = 688 and 600 - 40 = 560. Both are
  // below the usual minimum height of 700, so the minimum drops to the same value. At 1040 there
  // is room for the full 780.
  const Case cases[] = {
      {QRect(0, 0, 1920, 1040), QSize(760, 780), QSize(720, 700)},
      {QRect(0, 0, 1366, 728), QSize(760, 688), QSize(720, 688)},  // 1366 x 768 less a taskbar
      {QRect(0, 0, 1024, 600), QSize(760, 560), QSize(720, 560)},
  };
  for (const auto& c : cases) {
    auto fit = anchor_features::ui::fit_settings_window(c.available);
    EXPECT_EQ(fit.size, c.size) << c.available.height();
    EXPECT_EQ(fit.minimum, c.minimum) << c.available.height();
  }
  // On the screen it has, the whole window and its buttons lie inside the free area.
  Settings s(Json::object());
  // Lets pending layout and show events run first, so the button positions mapped below are final.
  QCoreApplication::processEvents();
  QRect free = s.window->screen()->availableGeometry();
  for (const char* name : {"save", "cancel"}) {
    auto* button = s.window->findChild<QPushButton*>(name);
    QRect on_screen(button->mapToGlobal(QPoint(0, 0)), button->size());
    EXPECT_TRUE(free.contains(on_screen)) << name;
  }
}

TEST(Settings, EscCancelsAskingFirstWhenSomethingChangedCtrlEnterSaves) {
  {
    // Nothing changed: Esc closes at once, from a field too (the key travels up to the window).
    Settings s(Json::object());
    QTest::keyClick(s.window->findChild<QLineEdit*>("cloud:topic"), Qt::Key_Escape);
    EXPECT_TRUE(settings_windows().empty());
    EXPECT_EQ(s.saved.count(), 0);
  }
  // Something changed: Esc asks; each answer does what it says.
  struct Case {
    const char* answer;
    bool open_after, saved;
  };
  for (const Case& c : {Case{"继续修改", true, false}, Case{"不保存", false, false}, Case{"保存设置", false, true}}) {
    SCOPED_TRACE(c.answer);
    Settings s(Json::object());
    s.radio("remote_policy", 2)->setChecked(true);
    s.window->findChild<QLineEdit*>("machine_name")->setText(QStringLiteral("直播间电脑"));
    QString asked;
    // Must be armed before the key press. The question box holds up keyClick while it waits for an
    // answer, so the timer fires inside that wait, records the text and presses the button whose
    // label matches.
    QTimer::singleShot(0, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box == nullptr || !box->isVisible()) continue;
        asked = box->text();
        for (QAbstractButton* b : box->buttons()) {
          if (b->text() == QString::fromUtf8(c.answer)) b->click();
        }
      }
    });
    QTest::keyClick(s.window->findChild<QLineEdit*>("cloud:topic"), Qt::Key_Escape);
    EXPECT_EQ(asked, QStringLiteral("设置已修改但还没有保存。要保存吗？"));
    EXPECT_EQ(settings_windows().size(), c.open_after ? 1u : 0u);
    EXPECT_EQ(s.saved.count(), c.saved ? 1 : 0);
    if (c.saved) {
      EXPECT_EQ(s.host->cfg().get("remote_policy"), "silent");
      EXPECT_EQ(s.host->cfg().get("machine_name"), "直播间电脑");
    } else {
      // The configuration started empty, so null shows that the edit never reached it.
      EXPECT_TRUE(s.host->cfg().get("remote_policy").is_null());
    }
  }
  Settings s(Json::object());
  s.radio("remote_policy", 2)->setChecked(true);
  QTest::keyClick(s.window->findChild<QLineEdit*>("cloud:topic"), Qt::Key_Return);
  EXPECT_EQ(settings_windows().size(), 1u) << "Enter alone saves nothing";
  QTest::keyClick(s.window->findChild<QLineEdit*>("cloud:topic"), Qt::Key_Return, Qt::ControlModifier);
  EXPECT_TRUE(settings_windows().empty());
  EXPECT_EQ(s.host->cfg().get("remote_policy"), "silent");
}

TEST(Settings, CloudSectionSavesTheRoomAndMasksTheToken) {
  Settings s(Json{{"cloud", {{"server", "http://old"}, {"token", "old-token"}}}});
  auto edit = [&](const char* name) { return s.window->findChild<QLineEdit*>(name); };
  EXPECT_EQ(edit("cloud:token")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(edit("cloud:server")->text().toStdString(), "http://old");
  edit("cloud:server")->setText(" http://127.0.0.1:21301/ ");
  edit("cloud:alt_server")->setText("http://backup");
  edit("cloud:topic")->setText("room-a");
  edit("cloud:token")->setText(" tok ");
  edit("device_name")->setText("前台电脑");
  EXPECT_EQ(edit("machine_name")->text().toStdString(), "");
  edit("machine_name")->setText(" 直播间电脑 ");
  s.click("save");
  Json saved = s.host->cfg().snapshot();
  // Spaces around the server and token are trimmed, but the trailing slash stays. "enabled" was
  // not in the given configuration and is stored as true.
  EXPECT_EQ(saved["cloud"], Json({{"server", "http://127.0.0.1:21301/"}, {"token", "tok"}, {"alt_server", "http://backup"},
                                  {"topic", "room-a"}, {"enabled", true}}));
  EXPECT_EQ(saved["device_name"], "前台电脑");
  EXPECT_EQ(saved["machine_name"], "直播间电脑");
  EXPECT_EQ(s.saved.count(), 1);
}

TEST(Settings, TestConnectionReportsInChinese) {
  PushServer server;
  struct Case {
    std::string server, topic, token, expected;
  };
  // The cases cover a match, a refused token, an address where no connection can be made, and an
  // empty room. The last has a good server and token, yet gets a request to fill in the fields,
  // not a connection error.
  const Case cases[] = {
      {server.url(), kTopic, kToken, "连接成功，房间和令牌正确"},
      {server.url(), kTopic, "wrong", "连接失败：服务器拒绝了请求：房间或房间令牌错误"},
      {"http://127.0.0.1:1", kTopic, kToken, "连接失败：无法连接服务器，请检查服务器地址和网络"},
      {server.url(), "", kToken, "请先填写房间和房间令牌"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Settings s(Json::object());
    s.window->findChild<QLineEdit*>("cloud:server")->setText(QString::fromStdString(c.server));
    s.window->findChild<QLineEdit*>("cloud:topic")->setText(QString::fromStdString(c.topic));
    s.window->findChild<QLineEdit*>("cloud:token")->setText(QString::fromStdString(c.token));
    s.click("test_connection");
    auto* result = s.window->findChild<QLabel*>("test_result");
    // The answer may arrive after click() returns, so events are pumped until the label shows the
    // expected text. On a timeout the actual text is printed.
    EXPECT_TRUE(s.host->pump_until([&] { return result->text().toStdString() == c.expected; }))
        << result->text().toStdString();
  }
}
