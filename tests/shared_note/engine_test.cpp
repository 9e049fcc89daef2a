// The synchronisation engine with a fake editor, view, clock, timers, UI queue and server.

#include <gtest/gtest.h>

#include <ctime>

#include "note_fakes.h"
#include "shared_note/draft.h"
#include "test_support.h"

namespace {

using namespace note_test;
using shared_note::SharedNoteEngine;

// Local time "%H:%M:%S" of wall-clock seconds.
std::string clock_text(double seconds) {
  // The cast drops the fraction of a second, and localtime applies the machine's zone, so an
  // expected text built here matches the engine's status line in whatever zone the tests run.
  std::time_t t = static_cast<std::time_t>(seconds);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", std::localtime(&t));
  return buf;
}

// Fixture that builds an engine on top of fakes, so a test moves time, answers requests and runs
// UI handlers by hand. Answers reach the engine in two ways: a test either calls a handler such as
// `_on_loaded` directly, or lets the fake server answer and then runs the UI queue. Table tests
// replace `view`, `server` or `ui` before calling `make()` again, because the options and the
// attached view are taken from the objects current at that moment.
class Engine : public ::testing::Test {
 protected:
  // Builds and starts one engine from the current fakes. The configuration comes first, then the
  // view, and the draft last: a draft counts only for the configured topic, and its text goes into
  // the attached editor. A draft meant to be restored must therefore be on disk before this call.
  // The getters return copies of the arguments, so changing a test's own variables afterwards has
  // no effect.
  void make(Json cfg = cloud_cfg(), std::string device_id = "dev-a", std::string name = "前台") {
    shared_note::NoteOptions o;
    o.app_dir = dir.path();
    o.cfg_getter = [cfg] { return cfg; };
    o.cloud_request = server->fn();
    o.device_id_getter = [device_id] { return device_id; };
    o.device_name_getter = [name] { return name; };
    o.ui_call = ui->caller();
    o.start_timer = time.starter();
    // Reads `time.now` at each call, so the engine sees every later advance of the manual clock.
    o.clock = [this] { return time.now; };
    // Shortens the pause after a poll that failed or brought nothing new, so tests that wait for a
    // repeated poll in real time finish quickly.
    o.poll_retry_delay = 20ms;
    engine = SharedNoteEngine::create(o);
    engine->configure();
    engine->attach(view);
    engine->_restore_draft();
  }
  // The user types `s` at the end; the editor reports its modified flag.
  void type(const std::string& s) {
    // Changes the content before raising the flag and notifying, because the engine decides by the
    // text whether there was an edit. Tests that need an unreported key write to `content`
    // themselves instead.
    view->ed.content += s;
    view->ed.modified_flag = true;
    engine->_on_modified();
  }
  // An answered save that comes back to the UI thread.
  void finish_save() { ASSERT_TRUE(ui->run()); }
  // The engine is stopped before it is released. The pointer can be null, since one test drops the
  // engine itself, and the engine may already have been stopped at the end of a table loop, so a
  // second `shutdown()` has to be harmless.
  void TearDown() override {
    if (engine) engine->shutdown();
    engine.reset();
  }
  // Gives an empty object when there is no usable draft file, which is why the tests check for
  // absence with `empty()`.
  Json draft() { return shared_note::load_draft(dir.path()); }
  // An answer in the server's success format. Entries of `extra` are applied last and override the
  // defaults: `{{"rev", "15"}}` turns the numeric revision into text. The default `updated_at` of
  // 0 makes the status line leave out the time, so such a status can be compared whole.
  static Json state_answer(int rev, const std::string& text, Json extra = Json::object()) {
    Json a = {{"ok", true}, {"rev", rev}, {"text", text}, {"editor", "后台"}, {"updated_at", 0}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }

  // One directory for the whole test, not one per `make()`. A draft left by one case of a loop is
  // still there for the next engine unless the test clears it.
  test_support::TempDir dir;
  // Holds the recorded requests as well as the prepared answers, so a loop that counts requests
  // needs a new one for each case.
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::shared_ptr<UiQueue> ui = std::make_shared<UiQueue>();
  ManualTime time;
  std::shared_ptr<FakeView> view = std::make_shared<FakeView>();
  std::shared_ptr<SharedNoteEngine> engine;
};

// Each key starts both delays again. The keys come at 0, 100 and 200 ms and the loop ends at 300
// ms, when no draft exists yet. At 350 ms after the last key the draft is there but no request,
// and by 650 ms exactly one save has left with the whole text.
TEST_F(Engine, TypingBurstGivesOneDraftAndOneSaveAfterThePause) {
  make();
  for (const char* key : {"a", "b", "c"}) {
    type(key);
    time.advance(100ms);
  }
  EXPECT_EQ(view->status, "🟡 有未保存修改…");
  EXPECT_TRUE(draft().empty());
  time.advance(250ms);  // 350 ms after the last key
  EXPECT_EQ(draft()["text"], "abc");
  EXPECT_EQ(server->sent("/note/shared/save").size(), 0u);
  time.advance(300ms);  // 650 ms
  ASSERT_TRUE(server->wait_sent("/note/shared/save", 1));
  auto save = server->sent("/note/shared/save");
  ASSERT_EQ(save.size(), 1u);
  // Compared as serialised text, so the order of the keys is checked along with the values.
  // `base_rev` is 0 because nothing was loaded before typing.
  EXPECT_EQ(save[0].data->dump(),
            R"({"topic":"room1","token":"tok","device_id":"dev-a","device_name":"前台","base_rev":0,"text":"abc"})");
  EXPECT_EQ(save[0].timeout_s, 12);
  EXPECT_EQ(view->status, "🟡 保存中…");
}

// Feeds answers straight into the load handler, without a request. A failed or refused load
// changes neither the revisions nor the editor, and no load alters the dirty flag: what was typed
// before the answer is still unsaved after it.
TEST_F(Engine, LoadAnswersSetStateAndStatus) {
  struct Case {
    const char* name;
    bool dirty;
    bool ok;
    Json answer;
    std::string status;
    std::string editor_text;
    // `rev` is the revision the local text is based on, `poll_rev` the one the next poll asks
    // from. They part in the dirty case: the server is at 12, but the typed text was never based
    // on it, so `rev` stays 0 and the save can be merged from there.
    std::int64_t rev, poll_rev;
  };
  std::vector<Case> cases = {
      {"no server", false, false, Json::object(), "🔴 云端不可用（本地编辑会自动保存草稿）", "", 0, 0},
      {"refused with error", false, true, {{"ok", false}, {"error", "令牌错误"}}, "🔴 令牌错误", "", 0, 0},
      {"refused without error", false, true, {{"ok", false}}, "🔴 加载失败", "", 0, 0},
      {"in step", false, true, state_answer(12, "云端"), "🟢 已同步 · v12 · 最后编辑：后台", "云端", 12, 12},
      {"revision as text", false, true, state_answer(0, "x", {{"rev", "15"}}), "🟢 已同步 · v15 · 最后编辑：后台", "x",
       15, 15},
      // The local text leaves at once, to be merged by the server.
      {"while dirty", true, true, state_answer(12, "云端"), "🟡 保存中…", "local", 0, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view = std::make_shared<FakeView>();
    make();
    if (c.dirty) type("local");
    engine->_on_loaded(c.ok, c.answer);
    auto s = engine->state();
    EXPECT_EQ(view->status, c.status);
    EXPECT_EQ(view->ed.content, c.editor_text);
    EXPECT_EQ(s.rev, c.rev);
    EXPECT_EQ(s.poll_rev, c.poll_rev);
    EXPECT_EQ(s.dirty, c.dirty);
    // Stops this case's engine before the next `make()` replaces it.
    engine->shutdown();
  }
}

// With a real `updated_at` the summary ends with the time. The expected text is formatted in local
// time as well, so the test does not depend on the zone.
TEST_F(Engine, StatusSummaryNamesEditorAndLocalTime) {
  make();
  Json a = state_answer(12, "t", {{"updated_at", time.now}});
  engine->_on_loaded(true, a);
  std::string expected_time = [&] {
    std::time_t t = static_cast<std::time_t>(time.now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return std::string(buf);
  }();
  EXPECT_EQ(view->status, "🟢 已同步 · v12 · 最后编辑：后台 · " + expected_time);
}

// Sends one save per case through the fake server and checks what its answer leaves behind. Only a
// stored or merged answer clears the dirty flag and moves the base revision. The body decides, not
// the HTTP result: a conflict sent with 200 is still a conflict, and an empty body counts as a
// failure.
TEST_F(Engine, SaveAnswersSetStateAndStatus) {
  struct Case {
    const char* name;
    bool ok;
    Json answer;
    std::string status;
    bool dirty;
    // Whether a draft exists after the answer. The test deletes the one written before it, so true
    // means that handling the answer wrote a new one.
    bool draft_kept;
    bool conflict_bar;
    // The base revision afterwards. It stays 0 after a conflict or stale answer although the
    // server named 9 or 30, because the user has not chosen a side yet.
    std::int64_t rev;
  };
  std::vector<Case> cases = {
      {"stored", true, {{"ok", true}, {"rev", 5}, {"text", "abc"}}, "🟢 已同步 · v5 · 最后编辑：前台", false, false,
       false, 5},
      {"merged", true, {{"ok", true}, {"rev", 6}, {"text", "top\nabc"}, {"merged", true}}, "🟢 已自动合并 · v6", false,
       false, false, 6},
      {"conflict", false, {{"ok", false}, {"error", "conflict"}, {"rev", 9}, {"text", "theirs"}, {"conflicts", {1, 2, 3}}},
       "⚠ 有冲突待处理", true, true, true, 0},
      {"conflict with 200", true, {{"ok", false}, {"error", "conflict"}, {"rev", 9}, {"text", "theirs"}}, "⚠ 有冲突待处理",
       true, true, true, 0},
      // The server's text becomes the other side of a conflict.
      {"stale", false, {{"ok", false}, {"error", "stale"}, {"rev", 30}, {"text", "new"}}, "⚠ 有冲突待处理", true, true,
       true, 0},
      {"other error", false, {{"ok", false}, {"error", "text too long"}}, "🔴 保存失败，已保留本地草稿", true, true, false, 0},
      {"no server", false, Json::object(), "🔴 保存失败，已保留本地草稿", true, true, false, 0},
      {"200 array read as empty", true, Json::object(), "🔴 保存失败，已保留本地草稿", true, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view = std::make_shared<FakeView>();
    server = std::make_shared<FakeServer>();
    ui = std::make_shared<UiQueue>();  // a late answer of the case before goes to the old queue
    server->answer("/note/shared/save", c.ok, c.answer);
    // Without this, `make()` would take over the old text and the case would start dirty.
    shared_note::clear_draft(dir.path());  // left by the case before
    make();
    type("abc");
    time.advance(600ms);
    // The draft written as the save left is removed, so a write after the answer shows.
    shared_note::clear_draft(dir.path());
    finish_save();
    auto s = engine->state();
    // A save of this device ends the summary with the local time of the answer.
    EXPECT_TRUE(view->status.starts_with(c.status)) << view->status;
    EXPECT_EQ(s.dirty, c.dirty);
    // Holds for failures too: a flag left set would make later saves wait for an answer that never
    // comes.
    EXPECT_FALSE(s.saving);
    EXPECT_EQ(!draft().empty(), c.draft_kept);
    EXPECT_EQ(view->conflict_shown, c.conflict_bar);
    EXPECT_EQ(s.rev, c.rev);
    EXPECT_EQ(engine->has_unsaved(), c.dirty);
    if (std::string(c.name) == "merged") {
      EXPECT_EQ(view->ed.content, "top\nabc");
    }
    if (std::string(c.name) == "stale") {
      EXPECT_EQ(s.server_rev, 30);
    }
    engine->shutdown();
  }
}

// The answer confirms "abc" while the editor already holds "abcd". The base moves to revision 5
// but the note stays dirty, so the second save sends "abcd" based on 5 and not on 0.
TEST_F(Engine, KeyDuringSaveLeavesNoteDirtyAndSavesAgainWithNewBase) {
  server->answer("/note/shared/save", true, {{"ok", true}, {"rev", 5}, {"text", "abc"}});
  make();
  type("abc");
  time.advance(600ms);
  ASSERT_TRUE(server->wait_sent("/note/shared/save", 1));
  type("d");  // during the flight
  finish_save();
  auto s = engine->state();
  EXPECT_TRUE(s.dirty);
  EXPECT_EQ(view->status, "🟡 有未保存修改…");
  // No time passed between the key and the answer, so this draft was written by the answer's
  // handler, not by the timer. It carries the new base, and a restart would continue from revision
  // 5.
  EXPECT_EQ(draft()["base_rev"], 5);
  EXPECT_EQ(draft()["text"], "abcd");
  time.advance(600ms);
  ASSERT_TRUE(server->wait_sent("/note/shared/save", 2));
  auto second = server->sent("/note/shared/save")[1];
  EXPECT_EQ((*second.data)["base_rev"], 5);
  EXPECT_EQ((*second.data)["text"], "abcd");
}

// At most one save is in flight. When the timer fires during one, the engine only notes that
// another is wanted, and the answer's handler sends it: the clock is not advanced after
// `finish_save()`, so no new pause is involved.
TEST_F(Engine, SaveAskedDuringFlightLeavesRightAfterTheAnswer) {
  server->answer("/note/shared/save", true, {{"ok", true}, {"rev", 5}, {"text", "abc"}});
  make();
  type("abc");
  time.advance(600ms);
  ASSERT_TRUE(server->wait_sent("/note/shared/save", 1));
  type("d");
  time.advance(600ms);  // the save timer fires while the first save is in flight
  EXPECT_TRUE(engine->state().pending_save);
  EXPECT_EQ(server->sent("/note/shared/save").size(), 1u);
  finish_save();
  ASSERT_TRUE(server->wait_sent("/note/shared/save", 2));
  EXPECT_EQ((*server->sent("/note/shared/save")[1].data)["text"], "abcd");
}

// The limit counts characters, not bytes: each 字 takes three bytes in UTF-8, yet the status
// reports 20002 for 20000 plus the two typed. Both ways of saving, the timer and `flush()`, must
// refuse, since a shortened text stored on the server would lose the end of the note.
TEST_F(Engine, NoteOverTheLimitIsNotCutButRefusedUntilShortened) {
  std::string limit;
  for (std::size_t i = 0; i < shared_note::MAX_LEN; ++i) limit += "字";
  server->answer("/note/shared/save", true, {{"ok", true}, {"rev", 2}, {"text", limit}});
  make();
  view->ed.content = limit;
  type("多出");
  time.advance(600ms);
  // Nothing leaves, the whole text stays in the editor and the draft, and the status says why.
  EXPECT_TRUE(server->sent("/note/shared/save").empty());
  EXPECT_EQ(view->status, "🔴 内容超过 20000 字（现有 20002 字），未保存到云端，请删减后自动保存；全文已保留在本地草稿");
  EXPECT_EQ(draft()["text"], limit + "多出");
  EXPECT_EQ(view->ed.content, limit + "多出");
  EXPECT_TRUE(engine->has_unsaved());
  engine->flush();
  EXPECT_TRUE(server->sent("/note/shared/save").empty());
  // Back at the limit: saved whole.
  view->ed.content = limit;
  // The content was replaced, not appended to, so the flag and the notification are given by hand
  // instead of through `type()`.
  view->ed.modified_flag = true;
  engine->_on_modified();
  time.advance(600ms);
  finish_save();
  auto sent = server->sent("/note/shared/save");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((*sent[0].data)["text"], limit);
  EXPECT_FALSE(engine->state().dirty);
}

// A conflict keeps the local text "base mine" and stops the automatic ways of sending until the
// user chooses. The forced save then names revision 9, the one the conflict reported, and not 7,
// on which the text was typed.
TEST_F(Engine, ConflictBarActions) {
  server->answer("/note/shared/save", false,
                 {{"ok", false}, {"error", "conflict"}, {"rev", 9}, {"text", "theirs"}, {"conflicts", {1, 2, 3}}});
  make();
  engine->_on_loaded(true, state_answer(7, "base"));
  time.advance(1000ms);
  type(" mine");
  time.advance(600ms);
  finish_save();
  // The count is the length of the `conflicts` array, here 3. The answer names no editor, so the
  // name is the one known from the load.
  EXPECT_EQ(view->conflict_label, "⚠ 检测到同时编辑冲突（3 处）：与「后台」");
  EXPECT_TRUE(engine->has_unsaved());
  engine->flush();  // held back while the conflict is open
  engine->on_hide();
  // Still the single save that met the conflict: neither `flush()` nor hiding the panel added one.
  EXPECT_EQ(server->sent("/note/shared/save").size(), 1u);

  // Keeping mine: one forced save based on the conflict's revision.
  server->answer("/note/shared/save", true, {{"ok", true}, {"rev", 10}, {"text", "base mine"}});
  engine->_use_mine();
  EXPECT_FALSE(view->conflict_shown);
  EXPECT_EQ(view->status, "🟡 正在保存我的版本…");
  finish_save();
  auto forced = server->sent("/note/shared/save").back();
  EXPECT_EQ(forced.data->dump(), R"({"topic":"room1","token":"tok","device_id":"dev-a","device_name":"前台",)"
                                 R"("base_rev":9,"text":"base mine","force":true})");
  EXPECT_TRUE(view->status.starts_with("🟢 已同步 · v10 · 最后编辑：前台 · ")) << view->status;
  EXPECT_FALSE(engine->has_unsaved());
}

// Taking the server's side needs no request, because the conflict answer already brought its text
// and revision. Both revisions become 9, so the next edit is based on the adopted text and the
// next poll does not ask for it again.
TEST_F(Engine, UseServerTakesConflictTextWithoutRequest) {
  server->answer("/note/shared/save", false,
                 {{"ok", false}, {"error", "conflict"}, {"rev", 9}, {"text", "theirs"}, {"conflicts", Json::array()}});
  // The number 1 counts as enabled, and a blank server address does not disable the panel; a blank
  // token does, as DisabledPanelIsInert shows.
  make({{"cloud", {{"enabled", 1}, {"server", " "}, {"topic", "room1"}, {"token", "tok"}}}}, "dev-a", "");
  type("mine");
  time.advance(600ms);
  finish_save();
  // Nothing was loaded, so no editor is known and the label falls back to a general name. An empty
  // list gives a count of 0.
  EXPECT_EQ(view->conflict_label, "⚠ 检测到同时编辑冲突（0 处）：与「其他设备」");
  EXPECT_FALSE(draft().empty());
  engine->_use_server();
  EXPECT_EQ(view->ed.content, "theirs");
  EXPECT_TRUE(draft().empty());
  EXPECT_FALSE(view->conflict_shown);
  EXPECT_EQ(view->status, "🟢 已同步 · v9");
  auto s = engine->state();
  EXPECT_EQ(s.rev, 9);
  EXPECT_EQ(s.poll_rev, 9);
  EXPECT_EQ(server->sent("/note/shared/save").size(), 1u);
}

// What holds `flush()` back is a list with entries. This conflict answer has no list at all, so
// the second save leaves, unlike in ConflictBarActions with its three entries.
TEST_F(Engine, EmptyConflictListLetsFlushSendAgain) {
  server->answer("/note/shared/save", false, {{"ok", false}, {"error", "conflict"}, {"rev", 9}, {"text", "t"}});
  make();
  type("x");
  time.advance(600ms);
  finish_save();
  engine->flush();
  EXPECT_TRUE(server->wait_sent("/note/shared/save", 2));
}

// A stale answer means the server could not merge from the given base. It is treated as a conflict
// between the local text and the server's, unless both are equal; then the note is simply in step
// at the server's revision 4 and there is nothing to choose.
TEST_F(Engine, StaleAnswerOffersTheServerTextAsAConflict) {
  struct Case {
    const char* name;
    Json stale;               // the server's state in the stale answer
    const char* action;       // "mine", "server", "refresh" or "" (nothing to choose)
    std::string editor_after;
    std::int64_t forced_base;  // -1: no forced save
    bool dirty_after;
  };
  std::vector<Case> cases = {
      {"keep mine", {{"rev", 4}, {"text", "srv"}}, "mine", "local", 4, false},
      {"take the server's", {{"rev", 4}, {"text", "srv"}}, "server", "srv", -1, false},
      {"refresh renews the choice", {{"rev", 4}, {"text", "srv"}}, "refresh", "local", -1, true},
      {"server already holds the local text", {{"rev", 4}, {"text", "local"}}, "", "local", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view = std::make_shared<FakeView>();
    server = std::make_shared<FakeServer>();
    ui = std::make_shared<UiQueue>();
    shared_note::clear_draft(dir.path());  // left by the case before
    Json stale = {{"ok", false}, {"error", "stale"}};
    stale.update(c.stale);
    server->answer("/note/shared/save", false, stale);
    // Used by the refresh case. Its revision 5 and other text show that the open choice is renewed
    // with the newer server text while the local text stays in the editor.
    server->answer("/note/shared/get", true, state_answer(5, "srv5"));
    make();
    type("local");
    time.advance(600ms);
    finish_save();
    if (std::string(c.action).empty()) {
      EXPECT_FALSE(view->conflict_shown);
      EXPECT_TRUE(view->status.starts_with("🟢 已同步 · v4")) << view->status;
    } else {
      EXPECT_TRUE(view->conflict_shown);
      EXPECT_EQ(view->status, "⚠ 有冲突待处理");
      // The server's side is kept in the engine while the bar is open, since the editor still
      // shows the local text.
      EXPECT_EQ(engine->state().server_text, "srv");
    }
    if (std::string(c.action) == "mine") {
      server->answer("/note/shared/save", true, {{"ok", true}, {"rev", 5}, {"text", "local"}});
      engine->_use_mine();
      finish_save();
    } else if (std::string(c.action) == "server") {
      engine->_use_server();
    } else if (std::string(c.action) == "refresh") {
      engine->refresh();
      ASSERT_TRUE(ui->run());
      EXPECT_TRUE(view->conflict_shown);
      EXPECT_EQ(view->status, "⚠ 有冲突待处理");
      EXPECT_EQ(engine->state().server_text, "srv5");
      EXPECT_EQ(server->sent("/note/shared/save").size(), 1u) << "nothing sent while the choice is open";
    }
    auto saves = server->sent("/note/shared/save");
    if (c.forced_base >= 0) {
      ASSERT_EQ(saves.size(), 2u);
      // The forced save is based on the server's revision 4; the local base is still 0 at that
      // point.
      EXPECT_EQ((*saves[1].data)["base_rev"], c.forced_base);
      EXPECT_EQ((*saves[1].data)["force"], true);
    }
    EXPECT_EQ(view->ed.content, c.editor_after);
    EXPECT_EQ(engine->state().dirty, c.dirty_after);
    engine->shutdown();
  }
}

// A server at revision 0 with empty text has nothing the user could prefer, so no bar is shown.
// The draft was based on revision 7, which this server does not know; the text is sent again based
// on 0.
TEST_F(Engine, StaleAnswerFromAServerWithoutDataSendsTheTextAgainAtOnce) {
  server->answer("/note/shared/save", false, {{"ok", false}, {"error", "stale"}, {"rev", 0}, {"text", ""}});
  shared_note::save_draft(dir.path(), {{"topic", "room1"}, {"base_rev", 7}, {"text", "kept"}});
  make();
  engine->flush();
  ASSERT_TRUE(server->wait_sent("/note/shared/save", 1));
  // Set before the stale answer is handled, because its handler sends the second save at once and
  // would otherwise meet the stale answer again.
  server->answer("/note/shared/save", true, {{"ok", true}, {"rev", 1}, {"text", "kept"}});
  finish_save();  // the stale answer; the text leaves again based on the empty note
  ASSERT_TRUE(server->wait_sent("/note/shared/save", 2));
  EXPECT_EQ((*server->sent("/note/shared/save")[1].data)["base_rev"], 0);
  finish_save();
  EXPECT_FALSE(engine->state().dirty);
  EXPECT_TRUE(view->status.starts_with("🟢 已同步 · v1")) << view->status;
}

// A refused restore only changes the status; the unsaved edit stays. A successful one replaces the
// editor even while dirty, clears the flag and sets both revisions to the new version, so the
// discarded edit cannot be saved over it.
TEST_F(Engine, RestoreAnswers) {
  make();
  engine->_on_loaded(true, state_answer(3, "now"));
  time.advance(1000ms);
  type("dirty");
  engine->_on_restored(false, {{"ok", false}, {"error", "版本不存在"}});
  EXPECT_EQ(view->status, "🔴 恢复失败：版本不存在");
  EXPECT_TRUE(engine->state().dirty);
  engine->_on_restored(true, {{"ok", true}, {"rev", 11}, {"text", "old text"}});
  auto s = engine->state();
  EXPECT_EQ(view->ed.content, "old text");
  EXPECT_EQ(s.rev, 11);
  EXPECT_EQ(s.poll_rev, 11);
  EXPECT_FALSE(s.dirty);
  EXPECT_TRUE(draft().empty());
  // The restore is a new version made by this device now, not the last editor's version.
  EXPECT_EQ(view->status, "🟢 已恢复 · v11 · 最后编辑：前台 · " + clock_text(time.now));
  EXPECT_EQ(engine->state().editor, "前台");

  // A server that names the restore's editor and time is believed.
  engine->_on_restored(true, {{"ok", true}, {"rev", 12}, {"text", "older"}, {"editor", "前台电脑"}, {"updated_at", 7200.0}});
  EXPECT_EQ(view->status, "🟢 已恢复 · v12 · 最后编辑：前台电脑 · " + clock_text(7200.0));
}

// The request names the old version, 5, and the answer a new one, 12: restoring adds a version and
// does not turn the revision back.
TEST_F(Engine, RestoreRequestCarriesChosenRevision) {
  server->answer("/note/shared/restore", true, {{"ok", true}, {"rev", 12}, {"text", "v5 text"}});
  make();
  engine->restore_version(5);
  ASSERT_TRUE(ui->run());
  auto sent = server->sent("/note/shared/restore");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data->dump(), R"({"topic":"room1","token":"tok","rev":5,"device_id":"dev-a","device_name":"前台"})");
  EXPECT_EQ(view->ed.content, "v5 text");
}

// The line names the other devices: this device is found by its id and left out, names are
// trimmed, repeated or missing names are skipped, and at most four are shown. A malformed list
// changes nothing, whereas a missing one empties the line.
TEST_F(Engine, PresenceLine) {
  struct Case {
    const char* name;
    Json editors;
    std::string presence;
  };
  // Of these seven, "dev-a" is this device and "d" repeats 前台. That leaves 前台, 后台 without its
  // spaces, 仓库 and 财务; 老板 would be the fifth and is cut.
  Json six = Json::array({{{"id", "dev-a"}, {"name", "我"}},
                          {{"id", "b"}, {"name", "前台"}},
                          {{"id", "c"}, {"name", " 后台 "}},
                          {{"id", "d"}, {"name", "前台"}},
                          {{"id", "e"}, {"name", "仓库"}},
                          {{"id", "f"}, {"name", "财务"}},
                          {{"id", "g"}, {"name", "老板"}}});
  std::vector<Case> cases = {
      {"this device and others, first four", six, "✍ 正在编辑：前台、后台、仓库、财务"},
      {"only this device", Json::array({{{"id", "dev-a"}, {"name", "我"}}}), ""},
      {"missing", nullptr, ""},
      {"not a list", "前台", "<unset>"},
      {"item not a mapping", Json::array({{{"id", "b"}, {"name", "x"}}, 5}), "<unset>"},
      {"name missing", Json::array({{{"id", "b"}}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view = std::make_shared<FakeView>();
    make();
    Json a = state_answer(1, "t");
    // A null in the table stands for an answer without the key, not for a null value.
    if (!c.editors.is_null()) a["editors"] = c.editors;
    engine->_on_loaded(true, a);
    // The view is new in each case, so "<unset>" proves that the engine never wrote the line,
    // while "" proves that it cleared it.
    EXPECT_EQ(view->presence, c.presence);
  }
}

// Unlike a malformed list, which leaves the line as it is, an unanswered load empties it.
TEST_F(Engine, LoadThatReachesNoServerClearsThePresenceLine) {
  make();
  engine->_on_loaded(true, state_answer(7, "seven", {{"editors", {{{"id", "b"}, {"name", "后台"}}}}}));
  EXPECT_EQ(view->presence, "✍ 正在编辑：后台");
  engine->_on_loaded(false, Json::object());  // "刷新" while the server is away
  EXPECT_EQ(view->presence, "") << "nobody is known to be editing while disconnected";
}

TEST_F(Engine, DraftTakenOverIsSentAsSoonAsTheServerAnswers) {
  // Saved before `make()`, which restores it: the engine then starts dirty with base revision 7.
  shared_note::save_draft(dir.path(), {{"topic", "room1"}, {"base_rev", 7}, {"text", "草稿内容"}, {"updated_at", "x"}});
  server->answer("/note/shared/get", true, state_answer(9, "server"));
  server->answer("/note/shared/save", true, {{"ok", true}, {"rev", 10}, {"text", "server\n草稿内容"}, {"merged", true}});
  make();
  EXPECT_EQ(view->status, "🟡 本地草稿待合并（联网后自动处理）");
  EXPECT_EQ(view->ed.content, "草稿内容");
  engine->on_show();
  ASSERT_TRUE(ui->run());
  // No key needed: the load sends the draft, based on its own revision.
  EXPECT_EQ(view->status, "🟡 保存中…");
  ASSERT_TRUE(server->wait_sent("/note/shared/save", 1));
  // The load answered with revision 9, but the draft was written on top of 7. Sending 9 would
  // claim that the draft already contains the changes made since, and the server would have
  // nothing to merge.
  EXPECT_EQ((*server->sent("/note/shared/save")[0].data)["base_rev"], 7);
  EXPECT_EQ((*server->sent("/note/shared/save")[0].data)["text"], "草稿内容");
  finish_save();
  EXPECT_EQ(view->ed.content, "server\n草稿内容");
  EXPECT_EQ(view->status, "🟢 已自动合并 · v10");
  EXPECT_TRUE(draft().empty());
}

// An ignored draft must neither touch the editor nor be deleted, since it may belong to another
// room and be wanted there later.
TEST_F(Engine, DraftsThatAreNotTakenOver) {
  struct Case {
    const char* name;
    Json record;
  };
  std::vector<Case> cases = {
      {"other room", {{"topic", "room2"}, {"base_rev", 1}, {"text", "x"}}},
      {"empty text", {{"topic", "room1"}, {"base_rev", 1}, {"text", ""}}},
      {"base not a whole number", {{"topic", "room1"}, {"base_rev", "seven"}, {"text", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view = std::make_shared<FakeView>();
    shared_note::save_draft(dir.path(), c.record);
    make();
    EXPECT_FALSE(engine->state().dirty);
    EXPECT_EQ(view->ed.replacements, 0);
    EXPECT_FALSE(draft().empty()) << "an ignored draft stays on disk";
  }
  // A missing base is not the same as an unreadable one: this draft is accepted and based on
  // revision 0, while the text "seven" above was refused.
  view = std::make_shared<FakeView>();
  shared_note::save_draft(dir.path(), {{"topic", "room1"}, {"text", "x"}});
  make();
  EXPECT_TRUE(engine->state().dirty);
  EXPECT_EQ(engine->state().rev, 0);
}

// An edit is recognised by comparing the editor with the text last put into it, so a key is kept
// even if the editor never reported it. Here "remote+k" differs from "remote"; the load of
// revision 4 therefore does not overwrite it but sends it, based on 3, the revision it was typed
// on.
TEST_F(Engine, KeyRightAfterARemoteReplacementIsKept) {
  struct Case {
    const char* name;
    bool notified;  // the editor reports the key
  };
  for (const Case& c : {Case{"reported within 0.1 s", true}, Case{"never reported", false}}) {
    SCOPED_TRACE(c.name);
    view = std::make_shared<FakeView>();
    server = std::make_shared<FakeServer>();
    ui = std::make_shared<UiQueue>();
    server->answer("/note/shared/save", true, {{"ok", true}, {"rev", 5}, {"text", "remote2+k"}, {"merged", true}});
    make();
    engine->_on_loaded(true, state_answer(3, "remote"));
    time.advance(100ms);
    // Written directly and not through `type()`, so that the second case has no notification at
    // all.
    view->ed.content += "+k";
    if (c.notified) {
      view->ed.modified_flag = true;
      engine->_on_modified();
      EXPECT_TRUE(engine->state().dirty);
    }
    // The next remote change does not overwrite the key.
    engine->_on_loaded(true, state_answer(4, "remote2"));
    EXPECT_EQ(view->ed.content, "remote+k");
    ASSERT_TRUE(server->wait_sent("/note/shared/save", 1));
    auto sent = server->sent("/note/shared/save")[0];
    EXPECT_EQ((*sent.data)["text"], "remote+k");
    EXPECT_EQ((*sent.data)["base_rev"], 3);
    finish_save();
    EXPECT_EQ(view->ed.content, "remote2+k");
    EXPECT_FALSE(engine->state().dirty);
    engine->shutdown();
  }
}

// The counterpart of the test before: the flag is raised but the text equals what was put in, so
// the note stays clean and the engine lowers the flag again.
TEST_F(Engine, NotificationWithoutChangeIsNoEdit) {
  // Right after a replacement as well as long after it: no time decides what an edit is.
  for (auto after : {0ms, 1000ms}) {
    SCOPED_TRACE(after.count());
    view = std::make_shared<FakeView>();
    make();
    engine->_on_loaded(true, state_answer(3, "remote"));
    time.advance(after);
    view->ed.modified_flag = true;  // e.g. a cursor key's release
    engine->_on_modified();
    EXPECT_FALSE(engine->state().dirty);
    EXPECT_FALSE(view->ed.modified_flag);
    engine->shutdown();
  }
}

// Three texts meet when the answer arrives: the one sent, the server's merged one and the editor's
// present one. Changes on different lines are combined, and the result still has to be saved.
// Changes on the same line open a conflict and leave the editor untouched.
TEST_F(Engine, KeysTypedDuringAMergedSaveSurvive) {
  struct Case {
    const char* name;
    std::string merged;        // the server's answer to "l1\nl2\nl3x"
    std::string typed_after;   // the editor when the answer comes
    std::string editor_after;  // what the editor then holds
    bool conflict;
  };
  std::vector<Case> cases = {
      {"other device changed another line", "L1\nl2\nl3x", "l1\nl2\nl3xy", "L1\nl2\nl3xy", false},
      {"other device changed the line typed in", "l1\nL2\nl3x", "l1\nl2y\nl3x", "l1\nl2y\nl3x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view = std::make_shared<FakeView>();
    server = std::make_shared<FakeServer>();
    ui = std::make_shared<UiQueue>();
    shared_note::clear_draft(dir.path());  // left by the case before
    server->answer("/note/shared/save", true, {{"ok", true}, {"rev", 9}, {"text", c.merged}, {"merged", true}});
    make();
    engine->_on_loaded(true, state_answer(7, "l1\nl2\nl3"));
    type("x");
    time.advance(600ms);
    ASSERT_TRUE(server->wait_sent("/note/shared/save", 1));
    view->ed.content = c.typed_after;  // typed while the save is in flight
    view->ed.modified_flag = true;
    engine->_on_modified();
    finish_save();
    EXPECT_EQ(view->ed.content, c.editor_after);
    EXPECT_TRUE(engine->state().dirty);
    EXPECT_EQ(view->conflict_shown, c.conflict);
    // The draft already holds the combined text or the text in conflict, although the clock has
    // not moved since the last key.
    EXPECT_EQ(draft()["text"], c.editor_after);
    if (!c.conflict) {
      time.advance(600ms);
      ASSERT_TRUE(server->wait_sent("/note/shared/save", 2));
      auto second = server->sent("/note/shared/save")[1];
      EXPECT_EQ((*second.data)["text"], c.editor_after);
      // The combined text contains the server's revision 9, so that is now its base.
      EXPECT_EQ((*second.data)["base_rev"], 9);
    } else {
      EXPECT_EQ(engine->state().rev, 7) << "the next ordinary save is merged from the base sent before";
    }
    engine->shutdown();
  }
}

// Follows one polling loop through three answers: a newer revision on a clean note, revision 0,
// and a newer revision on a dirty note. Each answer is released by the test and takes effect when
// the UI queue runs.
TEST_F(Engine, PollAnswers) {
  make();
  engine->_on_loaded(true, state_answer(7, "seven"));
  engine->on_show();
  ASSERT_TRUE(ui->run());  // the load
  // A newer revision while in step replaces the editor.
  server->poll_answer(true, state_answer(8, "eight"));
  ASSERT_TRUE(ui->run());
  EXPECT_EQ(view->ed.content, "eight");
  EXPECT_EQ(view->status, "🟢 已同步 · v8 · 最后编辑：后台");
  EXPECT_EQ(engine->state().rev, 8);
  ASSERT_TRUE(server->wait_sent("/note/shared/poll", 2));
  // The next poll asks from the revision just handled.
  auto polls = server->sent("/note/shared/poll");
  EXPECT_EQ(polls[0].query, "topic=room1&token=tok&rev=7&wait=20&device_id=dev-a&device_name=%E5%89%8D%E5%8F%B0");
  // Longer than the 20 seconds the server is asked to wait, so a quiet poll can end normally
  // before the request times out.
  EXPECT_EQ(polls[0].timeout_s, 28);
  // Revision 0 updates only the server picture and presence.
  server->poll_answer(true, state_answer(0, "zero", {{"editors", {{{"id", "b"}, {"name", "仓库"}}}}}));
  ASSERT_TRUE(ui->run());
  EXPECT_EQ(view->ed.content, "eight");
  EXPECT_EQ(view->presence, "✍ 正在编辑：仓库");
  // A newer revision while dirty leaves the editor alone.
  time.advance(1000ms);
  type(" mine");
  server->poll_answer(true, state_answer(9, "nine"));
  ASSERT_TRUE(ui->run());
  auto s = engine->state();
  EXPECT_EQ(view->ed.content, "eight mine");
  EXPECT_EQ(view->status, "🟡 有新修改待合并…");
  // The cursor moves on to 9 so the same revision is not delivered again, while the base stays 8,
  // the revision " mine" was typed on.
  EXPECT_EQ(s.poll_rev, 9);
  EXPECT_EQ(s.rev, 8);
}

// Another device's save merged after this one's: the poll brings it while this save is under
// way, and it is taken in once the save's answer is.
TEST_F(Engine, ANewerRevisionPolledDuringASaveIsTakenInAfterIt) {
  make();
  engine->_on_loaded(true, state_answer(8, "one"));
  engine->on_show();
  ASSERT_TRUE(ui->run());  // the load
  type(" a");
  // The note is dirty, so revision 10 must not replace the editor now; it has to be remembered,
  // because the next poll will not bring it again.
  engine->_on_poll(state_answer(10, "one a b"));
  EXPECT_EQ(view->ed.content, "one a");
  // The last argument is the text that was sent. It equals the editor, so the note becomes clean
  // at revision 9, and the remembered 10, being newer, is put in.
  engine->_on_saved(true, {{"ok", true}, {"rev", 9}, {"text", "one a"}}, "one a");
  EXPECT_EQ(view->ed.content, "one a b");
  const auto s = engine->state();
  EXPECT_EQ(s.rev, 10);
  EXPECT_FALSE(s.dirty);
  // An older one changes nothing.
  type(" c");
  engine->_on_poll(state_answer(10, "one a b"));
  // This time the save's revision 11 is above the polled 10, which already lies behind it. Putting
  // 10 in would remove " c" from the editor.
  engine->_on_saved(true, {{"ok", true}, {"rev", 11}, {"text", "one a b c"}}, "one a b c");
  EXPECT_EQ(view->ed.content, "one a b c");
  EXPECT_EQ(engine->state().rev, 11);
}

TEST_F(Engine, OwnSaveEchoedByPollChangesNothing) {
  server->answer("/note/shared/get", true, state_answer(0, ""));
  server->answer("/note/shared/save", true, {{"ok", true}, {"rev", 9}, {"text", "mine"}});
  make();
  engine->on_show();
  ASSERT_TRUE(ui->run());
  type("mine");
  time.advance(600ms);
  finish_save();
  // Counts how often the editor's text was set. Comparing the text alone would not show a needless
  // replacement by equal text, which could disturb the user's cursor.
  int replacements = view->ed.replacements;
  server->poll_answer(true, state_answer(9, "mine"));
  ASSERT_TRUE(ui->run());
  EXPECT_EQ(view->ed.replacements, replacements);
  EXPECT_TRUE(view->status.starts_with("🟢 已同步 · v9 · 最后编辑：前台 · ")) << view->status;
}

// A poll normally waits at the server, which paces the loop. When every poll is answered at once,
// only the engine's own pause keeps it from flooding the server, and that pause must not depend on
// the UI thread having handled the previous answer.
TEST_F(Engine, PollsThatBringNothingNewAreSpaced) {
  struct Case {
    const char* name;
    int server_rev;  // every poll is answered at once with this revision
    bool run_ui;     // false: the UI thread is too busy to run handlers
  };
  for (const Case& c : {Case{"server started again without data", 0, true}, Case{"busy UI thread", 8, false}}) {
    SCOPED_TRACE(c.name);
    view = std::make_shared<FakeView>();
    server = std::make_shared<FakeServer>();
    ui = std::make_shared<UiQueue>();
    make();
    engine->_on_loaded(true, state_answer(7, "seven"));
    server->poll_always(true, state_answer(c.server_rev, c.server_rev ? "eight" : ""));
    engine->on_show();
    // The pause in this fixture is 20 ms: 400 ms hold at most about 20 polls.
    auto end = std::chrono::steady_clock::now() + 400ms;
    while (std::chrono::steady_clock::now() < end) {
      if (c.run_ui) ui->run(0, 5ms);
      std::this_thread::sleep_for(5ms);
    }
    auto polls = server->sent("/note/shared/poll");
    // Above the expected 20 to allow for timing on a loaded machine, yet far below what a loop
    // without a pause would reach.
    EXPECT_LE(polls.size(), 30u);
    ASSERT_GE(polls.size(), 2u);
    // In the busy case no handler has run, so the cursor has to be moved by the polling side
    // itself. In the other case it goes down from 7 to 0 with the server.
    EXPECT_NE(polls.back().query.find("&rev=" + std::to_string(c.server_rev) + "&"), std::string::npos)
        << "the cursor follows the server: " << polls.back().query;
    engine->shutdown();
    // Runs handlers still queued after the shutdown; they have to cope with a stopped engine.
    ui->run(0, 5ms);
  }
}

TEST_F(Engine, OwnVersionReplacedElsewhereIsNamed) {
  server->answer("/note/shared/get", true, state_answer(7, "mine"));
  make();
  engine->on_show();
  ASSERT_TRUE(ui->run());  // the load
  // `device_id` tells whose version was replaced, `rev` which one to look for in the history, and
  // `by` who replaced it. The "%s" in the name must appear literally, so the name must never be
  // used as a format string.
  Json replaced = {{"rev", 7}, {"device_id", "dev-a"}, {"editor", "前台"}, {"by", "后台%s"}};
  server->poll_answer(true, state_answer(8, "theirs", {{"replaced", replaced}}));
  ASSERT_TRUE(ui->run());
  EXPECT_EQ(view->ed.content, "theirs");
  EXPECT_EQ(view->status, "⚠ 你的修改已被「后台%s」替换，原版本 v7 可在“历史”中恢复");
  // Another device's replaced version is not this device's business.
  replaced["device_id"] = "dev-c";
  server->poll_answer(true, state_answer(9, "more", {{"replaced", replaced}}));
  ASSERT_TRUE(ui->run());
  EXPECT_TRUE(view->status.starts_with("🟢 已同步 · v9")) << view->status;
}

// After a failed poll, the next answer counts as a reconnection even if its revision is already
// known. It restores the status and sends unsaved text, because no key or timer would otherwise
// start the save again.
TEST_F(Engine, FirstAnswerAfterAnOutageRestoresStatusAndSendsWhatWaits) {
  server->answer("/note/shared/get", true, state_answer(7, "seven"));
  make();
  engine->on_show();
  ASSERT_TRUE(ui->run());
  // Revision 7 is already held, so only the presence line changes.
  server->poll_answer(true, {{"ok", true}, {"rev", 7}, {"text", "seven"}, {"editors", {{{"id", "b"}, {"name", "后台"}}}}});
  ASSERT_TRUE(ui->run());
  EXPECT_EQ(view->presence, "✍ 正在编辑：后台");
  server->poll_answer(false, Json::object());
  ASSERT_TRUE(ui->run());
  EXPECT_EQ(view->status, "🔴 连接中断，重试中…");
  EXPECT_EQ(view->presence, "") << "nobody is known to be editing while disconnected";
  // Typed while the server is away: the save fails.
  type(" offline");
  time.advance(600ms);
  finish_save();
  EXPECT_EQ(view->status, "🔴 保存失败，已保留本地草稿");
  // The server is back: the first poll after the failure asks without waiting, and its answer
  // sends the waiting text with no further key.
  ASSERT_TRUE(server->wait_sent("/note/shared/poll", 3));
  // With a wait of 0 the server answers at once. A waiting poll could leave the status at
  // "disconnected" for up to 20 seconds after the server is back.
  EXPECT_NE(server->sent("/note/shared/poll")[2].query.find("&wait=0&"), std::string::npos);
  // Set before the poll is answered, since handling that answer starts the save.
  server->answer("/note/shared/save", true, {{"ok", true}, {"rev", 8}, {"text", "seven offline"}});
  server->poll_answer(true, state_answer(7, "seven"));
  ASSERT_TRUE(ui->run());
  ASSERT_TRUE(server->wait_sent("/note/shared/save", 2));
  finish_save();
  EXPECT_TRUE(view->status.starts_with("🟢 已同步 · v8")) << view->status;
  EXPECT_FALSE(engine->state().dirty);

  // Without local edits, the status alone comes back.
  server->poll_answer(false, Json::object());
  ASSERT_TRUE(ui->run());
  EXPECT_EQ(view->status, "🔴 连接中断，重试中…");
  server->poll_answer(true, state_answer(8, "seven offline"));
  ASSERT_TRUE(ui->run());
  EXPECT_TRUE(view->status.starts_with("🟢 已同步 · v8")) << view->status;
  // The second reconnection found a clean note and sent nothing.
  EXPECT_EQ(server->sent("/note/shared/save").size(), 2u);
}

// No answer is given to the second poll, so it is still open when the engine stops. The 2 second
// bound shows that `shutdown()` does not wait out the 20 seconds of a poll.
TEST_F(Engine, FailedPollRetriesAndHideEndsAtOnce) {
  make();
  engine->on_show();
  ASSERT_TRUE(ui->run());  // the load
  server->poll_answer(false, Json::object());
  ASSERT_TRUE(ui->run());
  EXPECT_EQ(view->status, "🔴 连接中断，重试中…");
  ASSERT_TRUE(server->wait_sent("/note/shared/poll", 2));  // retried after the pause
  auto start = std::chrono::steady_clock::now();
  engine->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // This flag makes the poll handler drop late answers, so revision 20 does not reach the editor
  // although it is newer.
  EXPECT_FALSE(engine->state().active);
  // An answer after hiding is dropped.
  engine->_on_poll(state_answer(20, "late"));
  EXPECT_NE(view->ed.content, "late");
}

// A refusal differs from an outage: asking again soon will not help, so the user is told what to
// check and the loop takes a much longer pause. The load and the poll show the same text.
TEST_F(Engine, RefusedTokenIsSaidInPlainWordsAndNotAskedAgainEveryFewSeconds) {
  server->answer_status("/note/shared/get", 403, {{"error", "房间或房间令牌错误"}});
  make();
  engine->on_show();
  ASSERT_TRUE(ui->run());  // the load
  const std::string refused = "🔴 云端拒绝了这个房间或房间令牌（房间或房间令牌错误），请在“设置”中检查；本地编辑会自动保存草稿";
  EXPECT_EQ(view->status, refused);
  server->poll_refused(403, {{"error", "房间或房间令牌错误"}});
  ASSERT_TRUE(ui->run());
  EXPECT_EQ(view->status, refused);
  // A failed poll is asked again after 20 ms here; a refused one is not.
  std::this_thread::sleep_for(300ms);
  // 300 ms would hold about 15 of the short pauses, so a single request proves that the longer one
  // is in use.
  EXPECT_EQ(server->sent("/note/shared/poll").size(), 1u);
  // A refusal whose body said nothing is still named in words, not by its number.
  server->answer_status("/note/shared/get", 401, {{"error", "HTTP Error 401: Unauthorized"}});
  engine->refresh();
  ASSERT_TRUE(ui->run());
  EXPECT_EQ(view->status.find("HTTP"), std::string::npos) << view->status;
  auto start = std::chrono::steady_clock::now();
  engine->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the long pause ends at once on hiding";
}

// Hiding ends the polling but does not cancel a load already asked for. Its answer is still
// applied, unlike a poll answer that comes after hiding.
TEST_F(Engine, LoadAfterHideStillUpdatesEditor) {
  server->answer("/note/shared/get", true, state_answer(4, "loaded"));
  make();
  engine->on_show();
  engine->on_hide();
  ASSERT_TRUE(ui->run());
  EXPECT_EQ(view->ed.content, "loaded");
}

// A token of spaces counts as missing and disables the panel. Every entry point then has to do
// nothing, and typing does not count as unsaved, so a disabled panel never reports work that it
// could not store.
TEST_F(Engine, DisabledPanelIsInert) {
  make({{"cloud", {{"enabled", true}, {"server", "http://x"}, {"topic", "room1"}, {"token", "  "}}}});
  EXPECT_FALSE(engine->state().enabled);
  engine->on_show();
  engine->refresh();
  type("x");
  engine->flush();
  // Longer than both the draft and the save delay, so a timer started by mistake would have fired.
  time.advance(1000ms);
  EXPECT_FALSE(engine->has_unsaved());
  EXPECT_TRUE(server->sent("/note/shared/poll").empty());
  EXPECT_TRUE(server->sent("/note/shared/get").empty());
}

// A name of spaces is treated as empty and replaced when the engine is set up, so other devices
// still see something to call this one.
TEST_F(Engine, BlankDeviceNameIsSentAsUnnamed) {
  make(cloud_cfg(), "dev-a", "   ");
  EXPECT_EQ(engine->state().device_name, "未命名设备");
}

TEST_F(Engine, AnswerAfterEngineIsGoneIsDropped) {
  server->answer("/note/shared/get", true, state_answer(4, "late"));
  make();
  engine->refresh();
  // Makes sure the request is out before the engine goes; otherwise no answer might be queued and
  // the test would prove nothing.
  ASSERT_TRUE(server->wait_sent("/note/shared/get", 1));
  engine->shutdown();
  engine.reset();
  ASSERT_TRUE(ui->run());  // runs the queued handler against no engine
  // The fixture holds the view as well, so it outlives the engine and can still be checked.
  EXPECT_NE(view->ed.content, "late");
}

}  // namespace
