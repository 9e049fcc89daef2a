// Two note clients against the real push server.

#include <gtest/gtest.h>

#include "sync_harness.h"
#include "test_support.h"

namespace {

using namespace note_test;

class TwoClients : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef PUSH_SERVER_BIN
    GTEST_SKIP() << "push_server is not part of this build";
#else
    server = std::make_unique<PushServerProcess>(PUSH_SERVER_BIN, data_dir());
    start_clients();
#endif
  }
  void start_clients(Client::Wrap wrap_a = {}) {
    a = std::make_unique<Client>(server->base(), dir / "a", "dev-a", "前台", std::move(wrap_a));
    b = std::make_unique<Client>(server->base(), dir / "b", "dev-b", "后台");
    ASSERT_TRUE(eventually([&] { return a->status().starts_with("🟢 已同步") && b->status().starts_with("🟢 已同步"); }));
  }
  void TearDown() override {
    a.reset();
    b.reset();
    server.reset();
  }
  // Both clients in step on `text`.
  void settle(const std::string& text) {
    a->edit(text);
    ASSERT_TRUE(eventually([&] { return b->text() == text && !a->state().dirty; })) << b->text();
    ASSERT_TRUE(eventually([&] { return b->state().rev == a->state().rev; }));
  }

  virtual std::filesystem::path data_dir() { return dir / "data"; }

  test_support::TempDir dir;
  std::unique_ptr<PushServerProcess> server;
  std::unique_ptr<Client> a, b;
};

TEST_F(TwoClients, EditOnOneAppearsInTheOther) {
  settle("第一行\n第二行");
  EXPECT_TRUE(b->status().starts_with("🟢 已同步 · v")) << b->status();
  EXPECT_NE(b->status().find("最后编辑：前台"), std::string::npos);
  // And back the other way.
  b->edit("第一行\n第二行\n第三行");
  EXPECT_TRUE(eventually([&] { return a->text() == "第一行\n第二行\n第三行"; })) << a->text();
}

TEST_F(TwoClients, ConcurrentEditsOfDifferentLinesMerge) {
  settle("one\ntwo\nthree");
  a->edit("ONE\ntwo\nthree");
  b->edit("one\ntwo\nTHREE");
  const std::string merged = "ONE\ntwo\nTHREE";
  EXPECT_TRUE(eventually([&] { return a->text() == merged && b->text() == merged; }))
      << a->text() << " | " << b->text();
  EXPECT_TRUE(eventually([&] { return !a->state().dirty && !b->state().dirty; }));
  EXPECT_FALSE(a->conflict_shown() || b->conflict_shown());
}

TEST_F(TwoClients, OverlappingEditsShowTheConflictBar) {
  settle("one\ntwo\nthree");
  a->edit("one\nTWO by a\nthree");
  b->edit("one\ntwo by b\nthree");
  ASSERT_TRUE(eventually([&] { return a->conflict_shown() || b->conflict_shown(); }));
  Client& loser = a->conflict_shown() ? *a : *b;
  Client& winner = &loser == a.get() ? *b : *a;
  // (A later poll answer may have replaced the status with "有新修改待合并"; the bar stays.)
  EXPECT_NE(loser.on_bar_label().find("⚠ 检测到同时编辑冲突（"), std::string::npos);
  EXPECT_FALSE(winner.conflict_shown());
  auto state = loser.state();
  EXPECT_FALSE(state.conflicts.empty());
  EXPECT_EQ(state.server_text, winner.text());
  // "使用云端" brings the loser in step with the winner.
  loser.use_server();
  EXPECT_EQ(loser.text(), winner.text());
  EXPECT_FALSE(loser.conflict_shown());
  EXPECT_FALSE(loser.state().dirty);
}

TEST_F(TwoClients, ServerKilledAndRestartedLosesNothing) {
  settle("before the crash");
  auto acknowledged = a->state();
  server->kill_hard();
  ASSERT_TRUE(eventually([&] { return b->status() == "🔴 连接中断，重试中…"; }));
  server->restart();
  // A new edit after the restart goes through, and the other client gets it by itself.
  a->edit("before the crash\nafter the restart");
  ASSERT_TRUE(eventually([&] { return b->text() == "before the crash\nafter the restart"; }, std::chrono::seconds(15)))
      << b->text() << " / " << b->status();
  ASSERT_TRUE(eventually([&] { return !a->state().dirty; }));
  auto after = a->state();
  EXPECT_EQ(after.rev, acknowledged.rev + 1) << "the revision saved before the crash was kept";
  // The server's own history still holds the revision acknowledged before the crash.
  auto request = shared_note::_direct_cloud_request({{"cloud", {{"server", server->base()}}}});
  auto history = request("/note/shared/history", "topic=room1&token=tok&limit=50", std::nullopt, 5);
  ASSERT_TRUE(history.ok);
  bool found = false;
  for (const auto& item : history.answer["items"]) {
    if (item["rev"] == acknowledged.rev) found = item["text"] == "before the crash";
  }
  EXPECT_TRUE(found);
}

TEST_F(TwoClients, EditsMadeWhileTheServerIsDownArriveWithoutAnotherKey) {
  settle("before");
  server->kill_hard();
  ASSERT_TRUE(eventually([&] { return a->status() == "🔴 连接中断，重试中…"; }));
  a->edit("before\ntyped offline");
  // The save has been tried and failed.
  ASSERT_TRUE(eventually([&] {
    auto s = a->state();
    return s.dirty && !s.saving && !s.save_scheduled;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server->restart();
  // No key pressed after the server came back.
  ASSERT_TRUE(eventually([&] { return b->text() == "before\ntyped offline"; }, std::chrono::seconds(15)))
      << b->text() << " / " << b->status();
  EXPECT_TRUE(eventually([&] { return a->status().starts_with("🟢 已同步") && b->status().starts_with("🟢 已同步"); }))
      << a->status() << " / " << b->status();
  EXPECT_FALSE(a->state().dirty);
}

TEST_F(TwoClients, TypingDuringASlowMergedSaveIsKept) {
  // A's saves take 300 ms to leave; B changes line 1 meanwhile and A goes on typing on line 3.
  a.reset();
  b.reset();
  start_clients([](shared_note::RequestFn inner) -> shared_note::RequestFn {
    return [inner](std::string_view path, std::string_view query, const std::optional<Json>& data, double timeout) {
      if (path == "/note/shared/save") std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return inner(path, query, data, timeout);
    };
  });
  settle("l1\nl2\nl3");
  a->edit("l1\nl2\nl3 a");
  a->flush();
  b->edit("L1 b\nl2\nl3");
  b->flush();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  a->edit("l1\nl2\nl3 a and more");
  const std::string all = "L1 b\nl2\nl3 a and more";
  EXPECT_TRUE(eventually([&] { return a->text() == all && b->text() == all; })) << a->text() << " | " << b->text();
  EXPECT_TRUE(eventually([&] { return !a->state().dirty && a->status().starts_with("🟢"); })) << a->status();
}

class RestartedWithoutData : public TwoClients {
 protected:
  std::filesystem::path data_dir() override { return {}; }
};

TEST_F(RestartedWithoutData, NoBusyPollingAndEditsGoThroughAgain) {
  auto polls = std::make_shared<std::atomic<int>>(0);
  a.reset();
  b.reset();
  start_clients([polls](shared_note::RequestFn inner) -> shared_note::RequestFn {
    return [inner, polls](std::string_view path, std::string_view query, const std::optional<Json>& data, double timeout) {
      if (path == "/note/shared/poll") ++*polls;
      return inner(path, query, data, timeout);
    };
  });
  settle("one\ntwo");
  settle("one\ntwo\nthree");
  server->restart();  // the note starts empty at revision 0
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int before = polls->load();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // A server that answers at once with nothing new is asked again only after the pause
  // (200 ms here): about 10 polls in 2 s, not thousands.
  EXPECT_LE(polls->load() - before, 15);
  EXPECT_TRUE(eventually([&] { return a->status().starts_with("🟢 已同步") && b->status().starts_with("🟢 已同步"); }))
      << a->status() << " / " << b->status();
  // The next edit is stored on the empty server and reaches the other device.
  a->edit("one\ntwo\nthree\nfour");
  EXPECT_TRUE(eventually([&] { return b->text() == "one\ntwo\nthree\nfour"; })) << b->text() << " / " << a->status();
  // (B can poll the stored text before A has taken in its save's answer.)
  EXPECT_TRUE(eventually([&] { return !a->state().dirty; })) << a->status();
}

// One device types while it cannot reach the server; the server starts again without its data
// and the other device saves there (reaching the revision the first one had, or passing it);
// then the first device comes back (or its program starts again with its draft). Its revision
// numbers are the old server's: nothing may be stored or merged on them. It shows the conflict
// with the server's text, and neither device's typing is lost.
TEST_F(RestartedWithoutData, TypingOnBothSidesAfterARestartIsAConflictNotAnOverwrite) {
  struct Case {
    const char* name;
    int b_saves;          // revisions B makes on the new server
    bool a_from_draft;    // A's program starts again instead of reconnecting
  };
  const std::vector<Case> cases = {
      {"same revision number as A's base", 3, false},
      {"beyond A's base", 5, false},
      {"A starts again from its draft", 3, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    a.reset();
    b.reset();
    server->restart();
    auto offline = std::make_shared<std::atomic<bool>>(false);
    start_clients([offline](shared_note::RequestFn inner) -> shared_note::RequestFn {
      return [inner, offline](std::string_view path, std::string_view query, const std::optional<Json>& data, double timeout) {
        if (offline->load()) return shared_note::RequestResult{};
        return inner(path, query, data, timeout);
      };
    });
    const std::string base = "l1\nl2\nl3\nl4\nl5\nl6";
    settle("l1\nl2");
    settle("l1\nl2\nl3\nl4");
    settle(base);
    ASSERT_EQ(a->state().rev, 3);

    *offline = true;
    const std::string mine = base + "\nA typed offline";
    a->edit(mine);
    // The failed poll that follows at once may already have replaced it.
    ASSERT_TRUE(eventually([&] { return a->was_shown("🔴 保存失败，已保留本地草稿"); })) << a->status();
    if (k.a_from_draft) a.reset();

    server->restart();
    // B's first three revisions add lines on top; later ones change a line in the middle, away
    // from both ends (a merge on A's old base would then look clean and drop B's top lines).
    std::vector<std::string> lines = {"l1", "l2", "l3", "l4", "l5", "l6"};
    std::string theirs;
    for (int i = 1; i <= k.b_saves; ++i) {
      if (i <= 3) {
        lines.insert(lines.begin(), "B" + std::to_string(i));
      } else {
        lines[lines.size() - 4] += " B" + std::to_string(i);
      }
      theirs.clear();
      for (const auto& l : lines) theirs += (theirs.empty() ? "" : "\n") + l;
      b->edit(theirs);
      ASSERT_TRUE(eventually([&] {
        auto s = b->state();
        return !s.dirty && !s.saving && s.rev == i;
      })) << b->status() << " rev " << b->state().rev;
    }

    if (k.a_from_draft) {
      a = std::make_unique<Client>(server->base(), dir / "a", "dev-a", "前台");
    } else {
      *offline = false;
    }
    const bool shown = eventually([&] { return a->conflict_shown(); }, std::chrono::seconds(15));
    EXPECT_TRUE(shown) << a->status();
    EXPECT_EQ(a->status(), "⚠ 有冲突待处理");
    EXPECT_NE(a->on_bar_label().find("与「后台」"), std::string::npos) << a->on_bar_label();
    EXPECT_EQ(a->state().server_text, theirs);
    EXPECT_TRUE(a->state().dirty);
    // A while later nothing was stored over B's text, nor merged into it.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(a->text(), mine);
    EXPECT_EQ(b->text(), theirs);
    auto b_state = b->state();
    EXPECT_EQ(b_state.rev, k.b_saves);
    EXPECT_FALSE(b_state.dirty);
    EXPECT_FALSE(b->conflict_shown());

    if (!shown) continue;
    // "保留我的" then stores A's text as a new revision of the new server; B's stays in the history.
    a->use_mine();
    ASSERT_TRUE(eventually([&] { return b->text() == mine; })) << b->text() << " / " << a->status();
    // (B can poll the stored text before A has taken in its save's answer.)
    EXPECT_TRUE(eventually([&] { return a->state().rev == k.b_saves + 1; })) << a->state().rev;
    EXPECT_FALSE(a->conflict_shown());
  }
}

}  // namespace
