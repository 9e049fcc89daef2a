// The note page and its windows, offscreen, with a scripted server behind the real panel.

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "note_fakes.h"
#include "note_windows.h"
#include "run_tests.h"
#include "shared_note/shared_note_panel.h"
#include "test_support.h"

namespace {

using namespace note_test;

// Runs queued UI work until `done` holds or the bound passes.
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds bound = 5s) {
  // The loop evaluates `done` before it looks at the clock, so the condition is tested at least
  // once even with a zero bound, and once more after the last round of events.
  auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The panel's UI tasks are posted to the application's event queue and run only while this
    // thread pumps it. A plain sleep here would leave every answer from the fake server
    // undelivered.
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qWait(5);
  }
  return true;
}

// Hosts the real panel in a plain parent widget and talks to it through FakeServer. Each test
// calls make() itself, because answers and a draft file have to be in place before the panel is
// built or shown.
class Panel : public ::testing::Test {
 protected:
  void make(Json cfg = cloud_cfg(), Json style = Json::object()) {
    // Assigning a new parent deletes the previous one together with its container and the page
    // inside. A test that calls make() twice therefore resets the panel first.
    parent = std::make_unique<QWidget>();
    container = new QWidget(parent.get());
    parent->resize(700, 500);
    // The configuration and style are captured by value, since the panel may ask for them long
    // after make() has returned. UI tasks are queued even when handed in from the UI thread, so
    // they run at the next event pump and not inside the call.
    panel = std::make_unique<shared_note::SharedNotePanel>(
        parent.get(), dir.path(), [cfg] { return cfg; }, server->fn(), [] { return std::string("dev-a"); },
        [] { return std::string("前台"); },
        [](common::UiTask task) { QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection); }, nullptr,
        [style] { return style; });
    panel->build(container);
    container->resize(700, 500);
    // isVisible() is true only when every ancestor is shown, so the checks on the conflict frame
    // depend on this call.
    parent->show();
  }
  // The panel goes before the widgets it was built into, so its destructor still finds them alive.
  void TearDown() override {
    panel.reset();
    parent.reset();
  }
  // status_var() is null when the page shows just the notice, hence the empty string in that case.
  QString status() { return panel->status_var() ? panel->status_var()->text() : QString(); }

  test_support::TempDir dir;
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::unique_ptr<QWidget> parent;
  // Owned by `parent` through Qt's parent-child ownership; it must not be deleted here.
  QWidget* container = nullptr;
  std::unique_ptr<shared_note::SharedNotePanel> panel;
};

TEST_F(Panel, WithoutTokenShowsOnlyTheNotice) {
  // Everything but the token is filled in, so the empty token alone decides that no editor and no
  // status line are built.
  make({{"cloud", {{"enabled", true}, {"server", "http://x"}, {"topic", "room1"}, {"token", ""}}}});
  EXPECT_EQ(panel->text(), nullptr);
  EXPECT_EQ(panel->status_var(), nullptr);
  auto labels = container->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels[0]->text(), QStringLiteral("未配置云端，共享文本不可用"));
  panel->on_show();
  // Gives a wrongly started poll time to reach the server; checking at once would pass even if one
  // were on its way.
  QTest::qWait(100);
  EXPECT_TRUE(server->sent("/note/shared/poll").empty());
}

TEST_F(Panel, EditorStyle) {
  // The `fg` value also carries a declaration of its own, so the test shows that a bad value is
  // replaced as a whole and not pasted into the style sheet.
  make(cloud_cfg(), {{"font_size", 18}, {"bold", true}, {"bg", "#000000"}, {"fg", "nonsense; color: red"}});
  QFont font = panel->text()->font();
  EXPECT_EQ(font.pointSize(), 18);
  EXPECT_TRUE(font.bold());
  EXPECT_TRUE(panel->text()->styleSheet().contains("background: #000000"));
  EXPECT_TRUE(panel->text()->styleSheet().contains("color: #1f2937"));  // not a colour: the default
  panel.reset();
  make();
  EXPECT_EQ(panel->text()->font().family(), QStringLiteral("Microsoft YaHei"));
  EXPECT_EQ(panel->text()->font().pointSize(), 14);
  EXPECT_FALSE(panel->text()->font().bold());
  EXPECT_TRUE(panel->text()->styleSheet().contains("background: #fef3c7"));
  // on_show() has not been called yet: this is the text the page carries straight after being
  // built.
  EXPECT_EQ(status(), QStringLiteral("🟢 已连接 · 正在加载…"));
  EXPECT_EQ(panel->presence_var()->text(), QString());
  EXPECT_FALSE(panel->conflict_frame()->isVisible());
}

TEST_F(Panel, TypingSavesAfterThePauseAndRemoteTextKeepsCursor) {
  server->answer("/note/shared/get", true, {{"ok", true}, {"rev", 3}, {"text", "line one\nline two"}});
  // The answer repeats exactly what the editor will hold after the "!" is typed, so the save
  // brings back no differing text.
  server->answer("/note/shared/save", true, {{"ok", true}, {"rev", 4}, {"text", "line one\nline two!"}});
  make();
  panel->on_show();
  ASSERT_TRUE(wait_until([&] { return status().startsWith(QStringLiteral("🟢 已同步 · v3")); }));
  EXPECT_EQ(panel->text()->toPlainText(), QStringLiteral("line one\nline two"));
  QTest::qWait(400);  // past the window after a replacement
  panel->text()->setFocus();
  panel->text()->moveCursor(QTextCursor::End);
  QTest::keyClicks(panel->text(), "!");
  // Read without pumping events first: the status has to change within the key press itself,
  // before any save is sent.
  EXPECT_EQ(status(), QStringLiteral("🟡 有未保存修改…"));
  ASSERT_TRUE(wait_until([&] { return status().startsWith(QStringLiteral("🟢 已同步 · v4")); }));
  auto saves = server->sent("/note/shared/save");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ((*saves[0].data)["text"], "line one\nline two!");

  // A remote replacement puts the cursor back to its line and column.
  QTextCursor c = panel->text()->textCursor();
  c.setPosition(5);  // line 0, column 5
  panel->text()->setTextCursor(c);
  server->poll_answer(true, {{"ok", true}, {"rev", 5}, {"text", "LINE ONE\nline two!"}});
  ASSERT_TRUE(wait_until([&] { return panel->text()->toPlainText().startsWith("LINE"); }));
  EXPECT_EQ(panel->text()->textCursor().blockNumber(), 0);
  EXPECT_EQ(panel->text()->textCursor().positionInBlock(), 5);
  // Text that came from the server must not count as an edit, or it would look like something
  // still to be saved.
  EXPECT_FALSE(panel->text()->document()->isModified());
}

// Quitting the program shuts the page down: text typed within the save pause goes out then.
TEST_F(Panel, ShutdownSendsTextTypedWithinThePause) {
  server->answer("/note/shared/get", true, {{"ok", true}, {"rev", 3}, {"text", "line one"}});
  server->answer("/note/shared/save", true, {{"ok", true}, {"rev", 4}, {"text", "line one, typed at the end"}});
  make();
  panel->on_show();
  ASSERT_TRUE(wait_until([&] { return status().startsWith(QStringLiteral("🟢 已同步 · v3")); }));
  QTest::qWait(400);  // past the window after a replacement
  panel->text()->setFocus();
  panel->text()->moveCursor(QTextCursor::End);
  QTest::keyClicks(panel->text(), ", typed at the end");
  // Without this check the save counted below could be the ordinary one after the pause, and the
  // test would say nothing about shutdown().
  ASSERT_TRUE(server->sent("/note/shared/save").empty()) << "still within the pause";
  panel->shutdown();  // the save goes out on a background task, which the host waits for as it ends
  ASSERT_TRUE(wait_until([&] { return !server->sent("/note/shared/save").empty(); }, 3s));
  // Exactly one save is expected, so the pending timed save must not go out a second time after
  // the one from shutdown().
  auto saves = server->sent("/note/shared/save");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ((*saves[0].data)["text"], "line one, typed at the end");
}

TEST_F(Panel, DraftTakenOverWhenThePageIsBuilt) {
  // Has to be written before make(), since the draft is picked up during the build. Its topic
  // equals the configured "room1".
  test_support::write_file(dir / "shared_note_draft.json",
                           R"({"topic": "room1", "base_rev": 6, "text": "typed then killed", "updated_at": "x"})");
  make();
  EXPECT_EQ(status(), QStringLiteral("🟡 本地草稿待合并（联网后自动处理）"));
  EXPECT_EQ(panel->text()->toPlainText(), QStringLiteral("typed then killed"));
  EXPECT_TRUE(panel->has_unsaved());
  // Time for a save that nobody asked for to show up; taking over a draft must not send one by
  // itself.
  QTest::qWait(800);
  EXPECT_TRUE(server->sent("/note/shared/save").empty());  // waits for the next edit
}

// A long status (the refusal of an over-long note names the limit, the count and where the text
// is kept) is read whole in a narrow window: it wraps instead of running under the buttons.
TEST_F(Panel, LongStatusWrapsAndStaysReadableInANarrowWindow) {
  std::string long_text;
  // Each line has 19 characters: two Chinese ones, five digits, a space, ten letters and the
  // newline. 1500 lines make 28,500 characters, well over the limit of 20,000. Counting from 10000
  // keeps the number at five digits throughout.
  for (int i = 0; i < 1500; ++i) long_text += "第" + std::to_string(10000 + i) + "行 abcdefghij\n";
  test_support::write_file(dir / "shared_note_draft.json",
                           Json{{"topic", "room1"}, {"base_rev", 2}, {"text", long_text}}.dump());
  // The server's revision equals the draft's base_rev of 2, so the cloud text has not moved on
  // since the draft and the length is what stops the save.
  server->answer("/note/shared/get", true, {{"ok", true}, {"rev", 2}, {"text", ""}});
  make();
  parent->resize(420, 500);
  container->resize(420, 500);
  panel->on_show();
  ASSERT_TRUE(wait_until([&] { return status().startsWith(QStringLiteral("🔴 内容超过 20000 字")); }));
  EXPECT_TRUE(server->sent("/note/shared/save").empty());
  // Once the page has laid itself out, the whole text fits in the label's own rectangle.
  QLabel* label = panel->status_var();
  // Measured anew on each call, because the label's width changes while the layout settles. The
  // height of 10000 is merely generous room, so the wrapped text is limited by width alone.
  auto needed = [&] {
    return label->fontMetrics().boundingRect(QRect(0, 0, label->contentsRect().width(), 10000), Qt::TextWordWrap,
                                             label->text());
  };
  const bool fits = wait_until([&] {
    return label->width() > 0 && label->width() < 420 && needed().height() <= label->contentsRect().height() &&
           needed().width() <= label->contentsRect().width();
  }, 2s);
  EXPECT_TRUE(fits) << "the status is cut off: " << needed().height() << " px of text in a label of "
                    << label->contentsRect().height() << " px at width " << label->width();
  // Guards the check above: a status short enough for a single line would fit without any
  // wrapping.
  EXPECT_GE(label->height(), 2 * label->fontMetrics().height()) << "the long status takes more than one line";
}

TEST_F(Panel, ConflictBarAboveEditorWithItsButtons) {
  // The refusal lists two conflicts and names no editor, which is where "2 处" and the fallback
  // "其他设备" in the label come from.
  server->answer("/note/shared/save", false,
                 {{"ok", false}, {"error", "conflict"}, {"rev", 9}, {"text", "theirs"}, {"conflicts", {1, 2}}});
  make();
  QTest::keyClicks(panel->text(), "mine");
  ASSERT_TRUE(wait_until([&] { return status() == QStringLiteral("⚠ 有冲突待处理"); }));
  ASSERT_TRUE(panel->conflict_frame()->isVisible());
  EXPECT_EQ(panel->conflict_label()->text(), QStringLiteral("⚠ 检测到同时编辑冲突（2 处）：与「其他设备」"));
  // mapTo() needs a common ancestor, so positions are compared in the coordinates of the top-level
  // window.
  QWidget* page = panel->text()->window();
  auto x = [&](QWidget* w) { return w->mapTo(page, QPoint(0, 0)).x(); };
  auto y = [&](QWidget* w) { return w->mapTo(page, QPoint(0, 0)).y(); };
  auto* diff = panel->button("查看差异");
  auto* mine = panel->button("保留我的");
  auto* theirs = panel->button("使用云端");
  EXPECT_LT(x(panel->conflict_label()), x(diff));
  EXPECT_LT(x(diff), x(mine));
  EXPECT_LT(x(mine), x(theirs));
  for (auto* b : {diff, mine, theirs}) {
    EXPECT_GE(b->height(), 30) << "large enough to hit";
    EXPECT_GE(b->font().pointSize(), 9);
  }
  EXPECT_GT(y(panel->conflict_frame()), y(panel->presence_var()));
  EXPECT_LT(y(panel->conflict_frame()), y(panel->text()));

  QWidget* window = panel->_show_diff();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), QStringLiteral("共享文本 · 冲突差异"));
  // As designed where the screen has room (the offscreen screen is smaller): never off it.
  const QRect available = window->screen()->availableGeometry();
  // boundedTo() takes the smaller value on each axis, after 16 x 40 is set aside for the window
  // frame. An available area of 800 x 600 would give 784 x 520.
  EXPECT_EQ(window->size(), QSize(900, 520).boundedTo(available.size() - QSize(16, 40)));
  EXPECT_TRUE(available.contains(window->geometry()));
  auto boxes = window->findChildren<QPlainTextEdit*>();
  ASSERT_EQ(boxes.size(), 2);
  EXPECT_EQ(boxes[0]->toPlainText(), QStringLiteral("mine"));
  EXPECT_EQ(boxes[1]->toPlainText(), QStringLiteral("theirs"));
  EXPECT_TRUE(boxes[0]->isReadOnly() && boxes[1]->isReadOnly());
  // The differing line is marked on both sides.
  ASSERT_EQ(boxes[0]->extraSelections().size(), 1);
  ASSERT_EQ(boxes[1]->extraSelections().size(), 1);
  EXPECT_EQ(boxes[0]->extraSelections()[0].format.background().color(), QColor("#fde68a"));
  EXPECT_EQ(window->findChildren<QLabel*>()[1]->text(), QStringLiteral("云端内容（其他设备）"));

  // No wait follows the click: the text "theirs" and revision 9 already arrived with the refused
  // save, so the page can switch over at once.
  QTest::mouseClick(theirs, Qt::LeftButton);
  EXPECT_FALSE(panel->conflict_frame()->isVisible());
  EXPECT_EQ(panel->text()->toPlainText(), QStringLiteral("theirs"));
  EXPECT_EQ(status(), QStringLiteral("🟢 已同步 · v9"));
}

// Only the lines that differ are marked, on each side; lines both texts share stay plain.
TEST_F(Panel, DifferenceWindowMarksOnlyTheDifferingLines) {
  server->answer("/note/shared/save", false,
                 {{"ok", false}, {"error", "conflict"}, {"rev", 9}, {"text", "keep\ntheir line\nsame"}, {"conflicts", {1}}});
  make();
  // No key is pressed here; changing the document from code must start the save pause just as
  // typing does.
  panel->text()->setPlainText(QStringLiteral("keep\nmy line\nsame\nonly mine"));
  ASSERT_TRUE(wait_until([&] { return status() == QStringLiteral("⚠ 有冲突待处理"); }));
  QWidget* window = panel->_show_diff();
  ASSERT_NE(window, nullptr);
  auto boxes = window->findChildren<QPlainTextEdit*>();
  ASSERT_EQ(boxes.size(), 2);
  auto marked = [](QPlainTextEdit* box) {
    std::vector<int> lines;
    for (const auto& selection : box->extraSelections()) lines.push_back(selection.cursor.blockNumber());
    return lines;
  };
  EXPECT_EQ(marked(boxes[0]), (std::vector<int>{1, 3}));
  EXPECT_EQ(marked(boxes[1]), (std::vector<int>{1}));
}

// The difference window (900 x 520) opens over the main window and never off the screen.
TEST(NoteWindowPlacement, CentredOnTheOwnerAndKeptOnTheScreen) {
  const QSize frame(16, 40);
  struct Case {
    const char* name;
    QRect available, owner;
    QSize wanted;
  };
  // The first and last cases leave horizontal room to centre the window. In the others the owner's
  // centre is too near an edge: at the right edge it is x = 1267, and half the outer width of 916
  // would reach 1725 on a screen ending at 1365.
  const Case cases[] = {
      {"1920x1080, owner in the middle", {0, 0, 1920, 1040}, {600, 200, 720, 620}, {900, 520}},
      {"1366x768, owner at the top left", {0, 0, 1366, 728}, {0, 0, 736, 660}, {900, 520}},
      {"1366x768, owner at the right edge", {0, 0, 1366, 728}, {900, 100, 736, 660}, {900, 520}},
      {"a screen smaller than the window", {0, 0, 800, 500}, {0, 0, 800, 500}, {900, 520}},
      {"second screen to the right", {1920, 0, 1366, 728}, {2100, 50, 736, 660}, {900, 520}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QRect client = shared_note::ui::place_on_owner(c.owner, c.wanted, c.available, frame);
    // Rebuilds the outer rectangle from the client area: 8 px left, right and below, and the
    // remaining 32 px above for the title bar. A client of 900 x 520 becomes 916 x 560.
    const QRect outer = client.adjusted(-frame.width() / 2, -(frame.height() - frame.width() / 2), frame.width() / 2, frame.width() / 2);
    EXPECT_TRUE(c.available.contains(outer)) << "frame off the screen";
    EXPECT_EQ(client.size(), c.wanted.boundedTo(c.available.size() - frame));
    // Centred on the owner wherever the screen leaves room for it.
    const bool room_x = c.owner.center().x() - outer.width() / 2 >= c.available.left() &&
                        c.owner.center().x() + outer.width() / 2 <= c.available.right();
    if (room_x) {
      // One pixel of slack, because QRect::center() rounds to whole pixels.
      EXPECT_LE(std::abs(outer.center().x() - c.owner.center().x()), 1);
    }
  }
}

TEST_F(Panel, HistoryWindowListsPreviewsAndRestores) {
  make();
  // One complete entry, one with an empty editor and empty text but a preview, and one without a
  // revision. All three must be listed.
  Json items = Json::array({{{"rev", 7}, {"editor", "前台"}, {"ts", 0}, {"text", "seven"}},
                            {{"rev", 6}, {"editor", ""}, {"ts", 0}, {"text", ""}, {"preview", "six…"}},
                            {{"editor", "x"}, {"text", "no rev"}}});
  QWidget* window = panel->_show_history_ui(true, {{"ok", true}, {"items", items}, {"store", "s1"}});
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), QStringLiteral("共享文本 · 历史版本"));
  auto* list = window->findChild<QListWidget*>("history_list");
  auto* preview = window->findChild<QPlainTextEdit*>("history_preview");
  ASSERT_EQ(list->count(), 3);
  // The list shows local time, so the expected text for timestamp 0 is computed in the machine's
  // own time zone and not written out.
  QString epoch = QString::fromStdString([] {
    std::time_t t = 0;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  }());
  EXPECT_EQ(list->item(0)->text(), QStringLiteral("v7 · 前台 · ") + epoch);
  EXPECT_EQ(list->item(1)->text(), QStringLiteral("v6 · 未知 · ") + epoch);
  // The test has selected nothing yet, so the first row must be current as soon as the window
  // opens.
  EXPECT_EQ(preview->toPlainText(), QStringLiteral("seven"));
  list->setCurrentRow(1);
  EXPECT_EQ(preview->toPlainText(), QStringLiteral("six…"));
  EXPECT_TRUE(preview->isReadOnly());

  // Turns null when the window is destroyed, which lets the test see whether a restore closed it.
  // `restore_button` uses the raw pointer and must not be called after that.
  QPointer<QWidget> alive = window;
  auto restore_button = [&] {
    for (auto* b : window->findChildren<QPushButton*>()) {
      if (b->text() == QStringLiteral("恢复此版本")) return b;
    }
    return static_cast<QPushButton*>(nullptr);
  };
  list->setCurrentRow(2);  // no revision: nothing happens
  QTest::mouseClick(restore_button(), Qt::LeftButton);
  QTest::qWait(50);
  EXPECT_TRUE(alive);
  EXPECT_TRUE(server->sent("/note/shared/restore").empty());

  server->answer("/note/shared/restore", true, {{"ok", true}, {"rev", 8}, {"text", "six…"}});
  list->setCurrentRow(1);
  QTest::mouseClick(restore_button(), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return status().startsWith(QStringLiteral("🟢 已恢复 · v8")); }));
  EXPECT_FALSE(alive);
  // Index 0 is the click on row 1, since the click on the entry without a revision sent nothing.
  EXPECT_EQ((*server->sent("/note/shared/restore")[0].data)["rev"], 6);
  // The store whose history listed it: another store's revision 6 is another text.
  EXPECT_EQ((*server->sent("/note/shared/restore")[0].data)["store"], "s1");
  EXPECT_EQ(panel->text()->toPlainText(), QStringLiteral("six…"));
}

TEST_F(Panel, HistoryFailureAndEmptyHistory) {
  make();
  EXPECT_EQ(panel->_show_history_ui(false, Json::object()), nullptr);
  EXPECT_EQ(status(), QStringLiteral("🔴 历史记录加载失败"));
  // A successful answer without "items" counts as an empty history and still opens the window,
  // unlike the failure above.
  QWidget* window = panel->_show_history_ui(true, {{"ok", true}});
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->findChild<QListWidget*>("history_list")->count(), 0);
  EXPECT_EQ(window->findChild<QPlainTextEdit*>("history_preview")->toPlainText(), QString());
  // Through the button: the request goes out and a failure shows in the status line.
  QTest::mouseClick(panel->button("历史"), Qt::LeftButton);
  // wait_sent() blocks this thread without pumping Qt events, so the request has to go out without
  // help from the event loop.
  ASSERT_TRUE(server->wait_sent("/note/shared/history", 1));
  EXPECT_EQ(server->sent("/note/shared/history")[0].query, "topic=room1&token=tok&limit=50");
}

TEST_F(Panel, PanelGoneBeforeAnswers) {
  server->answer("/note/shared/get", true, {{"ok", true}, {"rev", 3}, {"text", "late"}});
  make();
  panel->on_show();
  // Tracks the label beyond the panel's life, so a deleted label would fail the assertion below
  // and not be read through a dangling pointer.
  QPointer<QLabel> status_line = panel->status_var();
  // wait_until() would pump events here and could deliver the answer while the panel still exists,
  // which is not the case under test.
  ASSERT_TRUE(server->wait_sent("/note/shared/get", 1));
  panel.reset();  // the page's widgets stay with their container; queued answers find no panel
  QTest::qWait(200);
  ASSERT_TRUE(status_line);
  // Had the late answer been applied, the line would report revision 3 as synced; it still shows
  // the loading text.
  EXPECT_EQ(status_line->text(), QStringLiteral("🟡 正在加载…"));
}

}  // namespace

int main(int argc, char** argv) {
  // Qt reads this variable when the application object is constructed, so it must be set before
  // that. A platform already chosen in the environment is kept.
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
  // One application object serves all tests; widgets, qApp and the event pumping in wait_until()
  // depend on it.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return test_support::run_all_tests();
}
