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
    server = std::make_unique<PushServerProcess>(PUSH_SERVER_BIN, dir / "data");
    a = std::make_unique<Client>(server->base(), dir / "a", "dev-a", "前台");
    b = std::make_unique<Client>(server->base(), dir / "b", "dev-b", "后台");
    // Both loaded; edits in the 0.35 s after the load filled the editor would not count.
    ASSERT_TRUE(eventually([&] { return a->status().starts_with("🟢 已同步") && b->status().starts_with("🟢 已同步"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
#endif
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
    // Changes in the 0.35 s after a remote replacement are not counted as edits.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }

  test_support::TempDir dir;
  std::unique_ptr<PushServerProcess> server;
  std::unique_ptr<Client> a, b;
};

TEST_F(TwoClients, EditOnOneAppearsInTheOther) {
  settle("第一行\n第二行");
  EXPECT_TRUE(b->status().starts_with("🟢 已同步 · v")) << b->status();
  EXPECT_NE(b->status().find("最后编辑：前台"), std::string::npos);
  // And back the other way.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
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

}  // namespace
