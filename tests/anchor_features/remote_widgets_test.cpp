// Remote-view sessions seen through the widgets: the warning dialog and the bubble's button.

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "anchor_features/anchor_widgets.h"
#include "remote_fixture.h"

using common::Json;

namespace {

const char* kConnected = "已把 直播机A 的远程页面交给浏览器";

// Finds the dialog by type and visibility, since nothing hands the test a pointer to it. A box
// that is closed but not yet deleted is still a top-level widget, and isVisible() keeps it from
// counting. Returns null while no box is up, so it can serve as a polling condition.
QMessageBox* warning_box() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  }
  return nullptr;
}

// The features with their widgets, the host recording the bubble's status label.
class RemoteWidgetsTest : public RemoteTest {
 protected:
  void attach(const std::shared_ptr<anchor_features::AnchorFeatures>& features) override {
    widgets = anchor_features::AnchorWidgets::attach(features);
    // The lambda holds its own shared_ptr to the widgets. An empty optional tells "no label" apart
    // from a label with empty text.
    host->status_line = [w = widgets]() -> std::optional<std::string> {
      if (!w->bubble_status) return std::nullopt;
      return w->bubble_status->text().toStdString();
    };
  }
  std::shared_ptr<anchor_features::AnchorWidgets> widgets;
};

}  // namespace

TEST_F(RemoteWidgetsTest, ForcedOpeningFailureShowsTheWarningDialog) {
  Json cfg = config(server.url());
  cfg["cloud"]["token"] = "wrong";
  auto features = make(cfg);
  features->auto_open_remote("直播机A", /*force=*/true);
  QMessageBox* box = nullptr;
  ASSERT_TRUE(host->pump_until([&] { return (box = warning_box()) != nullptr; }));
  EXPECT_EQ(box->windowTitle().toStdString(), "主播接收端");
  EXPECT_EQ(box->text().toStdString(), "服务器拒绝了请求：房间或房间令牌错误");
  EXPECT_EQ("远程连接失败：" + box->text().toStdString(), host->statuses().back());
  box->close();
  // Deferred deletes are not carried out by a plain processEvents() outside a running event loop,
  // so they are flushed here by type.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(RemoteWidgetsTest, RemoteNowButtonForcesAnOpeningPastTheLimit) {
  Json cfg = config(server.url());
  cfg["remote_max_windows"] = 1;
  auto features = make(cfg);
  // With a limit of 1, B asks first, so the button's request for 直播机A is the one past the limit.
  features->auto_open_remote("B");
  features->show_bubble("直播机A", 30, "");
  widgets->bubble_win->findChild<QPushButton*>("remote_now")->click();
  ASSERT_TRUE(host->pump_until([&] { return host->saw_status(kConnected); }));
  EXPECT_EQ(server.sessions("直播机A"), 1u);
  EXPECT_FALSE(widgets->bubble_win.isNull()) << "the button does not close the bubble";
}

