// Shared note service: save rules (stored, merged, conflict, stale, forced, a base of another
// store's numbering), restore, history, long poll, presence, the store id kept with the data, and
// no accepted revision lost when the server is killed.

#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "note_table.h"
#include "server_fixture.h"
#include "test_support.h"
#include "rooms.h"
#include "text_merge.h"

namespace {

using push_test::Json;

// Posts one save for room-a and hands back the parsed answer, whatever its status. A force field
// is sent just when it is asked for, so ordinary saves also cover a request without that field. No
// base_store is sent, so tests about the store id build their body by hand.
push_test::Answer save(const push_test::Client& c, std::int64_t base_rev, const std::string& text, bool force = false,
                       const std::string& device = "d1") {
  Json body = {{"topic", "room-a"}, {"token", "token-a"}, {"device_id", device}, {"device_name", "设备" + device},
               {"base_rev", base_rev}, {"text", text}};
  if (force) body["force"] = true;
  return c.post("/note/shared/save", body);
}

// Reads the note as the given device. With no name passed, the device gets the same name that
// save() would send for it, so a device looks alike in both requests.
push_test::Answer get(const push_test::Client& c, const std::string& device = "d1", const std::string& name = "") {
  return c.get("/note/shared/get", {{"topic", "room-a"}, {"token", "token-a"}, {"device_id", device},
                                    {"device_name", name.empty() ? "设备" + device : name}});
}

// Long-polls with rev as the revision the caller already holds. The wait is in seconds; 0 asks for
// the current state without holding the request.
push_test::Answer poll(const push_test::Client& c, std::int64_t rev, int wait_s, const std::string& device = "d1") {
  return c.get("/note/shared/poll", {{"topic", "room-a"}, {"token", "token-a"}, {"rev", std::to_string(rev)},
                                     {"wait", std::to_string(wait_s)}, {"device_id", device}, {"device_name", "设备" + device}});
}

push_test::Answer history(const push_test::Client& c, int limit) {
  return c.get("/note/shared/history", {{"topic", "room-a"}, {"token", "token-a"}, {"limit", std::to_string(limit)}});
}

// Which revision the last save of a table row claims as its base. Once two versions are stored,
// run_save_table turns Current into 2, First into 1 and Unknown into 7, a number the fresh note
// has not reached.
enum class Base { Current, First, Unknown };

// One row of the save table. The fields down to force describe what is sent, the rest what must
// come back. A row that expects success has its merged flag checked, a row that expects a conflict
// has its number of places checked; the other field is ignored.
struct SaveCase {
  const char* name;
  std::string base;    // stored as revision 1
  std::string server;  // stored as revision 2 from revision 1
  std::string mine;    // sent last
  Base base_rev;
  bool force;
  int status;
  const char* error;  // "" for success
  bool merged;
  std::string text;  // the stored text (success) or the server's text (failure)
  // The revision after the last save: 3 when it added one, 2 when it was refused or brought
  // nothing new.
  std::int64_t rev;
  std::size_t places;
};

}  // namespace

// Each case on a fresh note: the base and the other device's version saved through the server
// of `first`, the last save through the server of `second` (the same one, or another sharing
// the store); `servers` makes the pair for each case.
void run_save_table(const std::function<std::pair<push_test::Client, push_test::Client>()>& servers) {
  // Two kinds of row are easy to misread. When both sides made the same change, the answer is a
  // success marked merged, yet the revision stays 2 because the merged text equals the stored one.
  // When both sides appended after the last line, neither touched a line of the other, but both
  // additions claim the same position, so this is one conflict. In a plain merge, deleting "b" on
  // the server and changing "d" to "D" here gives "a\nc\nD".
  const std::vector<SaveCase> cases = {
      {"current base: stored as sent", "a\nb", "a\nB", "a\nB\nc", Base::Current, false, 200, "", false, "a\nB\nc", 3, 0},
      {"edits on different lines merge", "l1\nl2\nl3", "L1\nl2\nl3", "l1\nl2\nL3", Base::First, false, 200, "", true, "L1\nl2\nL3", 3, 0},
      {"insert and an edit elsewhere", "a\nb\nc", "a\nnew\nb\nc", "a\nb\nC", Base::First, false, 200, "", true, "a\nnew\nb\nC", 3, 0},
      {"delete and an edit elsewhere", "a\nb\nc\nd", "a\nc\nd", "a\nb\nc\nD", Base::First, false, 200, "", true, "a\nc\nD", 3, 0},
      {"the same change on both sides", "a\nb", "A\nb", "A\nb", Base::First, false, 200, "", true, "A\nb", 2, 0},
      {"one line changed both ways", "a\nb\nc", "X\nb\nc", "Y\nb\nc", Base::First, false, 409, "conflict", false, "X\nb\nc", 2, 1},
      {"two overlapping places", "a\nb\nc\nd\ne", "A1\nb\nc\nd\nE1", "A2\nb\nc\nd\nE2", Base::First, false, 409, "conflict", false,
       "A1\nb\nc\nd\nE1", 2, 2},
      {"both appended different lines", "a", "a\nb", "a\nc", Base::First, false, 409, "conflict", false, "a\nb", 2, 1},
      {"base beyond the current revision", "a", "b", "c", Base::Unknown, false, 409, "conflict", false, "b", 2, 1},
      {"forced over a conflict", "a\nb\nc", "X\nb\nc", "Y\nb\nc", Base::First, true, 200, "", false, "Y\nb\nc", 3, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // servers() must give an empty note for each row: the next two saves expect exactly revisions
    // 1 and 2, and the expected numbers of the row build on them.
    auto [first, c] = servers();
    ASSERT_EQ(save(first, 0, k.base).body["rev"], 1);
    // Saved as another device, so the last save, sent as d1, meets a version that d1 did not
    // write.
    ASSERT_EQ(save(first, 1, k.server, false, "d2").body["rev"], 2);
    std::int64_t base_rev = k.base_rev == Base::Current ? 2 : k.base_rev == Base::First ? 1 : 7;
    auto a = save(c, base_rev, k.mine, k.force);
    EXPECT_EQ(a.status, k.status) << a.body.dump();
    EXPECT_EQ(a.body["rev"], k.rev);
    // Success and refusal are checked alike here, because a refused save also carries the current
    // revision and text, which lets the sender go on without another request.
    EXPECT_EQ(a.body["text"], k.text);
    if (k.status == 200) {
      EXPECT_EQ(a.body["ok"], true);
      EXPECT_EQ(a.body["merged"], k.merged);
    } else {
      EXPECT_EQ(a.body["ok"], false);
      EXPECT_EQ(a.body["error"], k.error);
    }
    // The count is of separate conflicting places, not of lines or saves: changing both the first
    // and the last of five lines on both sides gives 2.
    if (std::string(k.error) == "conflict") {
      EXPECT_EQ(a.body["conflicts"].size(), k.places);
    }
    // What the note holds afterwards.
    auto now = get(c);
    // Read back through the server that took the last save. For a refused row this shows that
    // nothing was stored: the note is still at revision 2 with the other device's text.
    EXPECT_EQ(now.body["rev"], k.rev);
    EXPECT_EQ(now.body["text"], k.text);
  }
}

namespace {

TEST(NoteSave, Table) {
  // Declared outside the lambda because the returned clients need a running server until their row
  // is finished. The next call replaces it with a new one, which starts with an empty note. Both
  // clients of the pair talk to the same server.
  std::unique_ptr<push_test::LocalServer> server;
  run_save_table([&] {
    server = std::make_unique<push_test::LocalServer>();
    return std::pair{server->client(), server->client()};
  });
}

// A base numbered by another store (a server started again without its data) or not reached yet
// by this one is never merged or stored as if the numbers matched: the sender gets the whole
// current text as a conflict.
TEST(NoteSave, ABaseOfAnotherNumberingIsAConflictAndNeverStored) {
  struct Case {
    const char* name;
    std::int64_t base_rev;
    const char* base_store;  // "own": the server's; "": left out
    bool force;
    std::string mine;
    int status;
  };
  // Stored before: rev 1 "l1\nl2\nl3", rev 2 "L1\nl2\nl3" (another device).
  const std::vector<Case> cases = {
      {"other store, base equal to the current revision", 2, "other", false, "typed elsewhere", 409},
      {"other store, an older base that would merge cleanly", 1, "other", false, "l1\nl2\nL3", 409},
      {"other store, forced", 2, "other", true, "typed elsewhere", 409},
      {"own store, base beyond the current revision", 5, "own", false, "l1\nl2\nL3", 409},
      {"no store, base beyond the current revision", 5, "", false, "l1\nl2\nL3", 409},
      {"other store, the current text itself", 1, "other", false, "L1\nl2\nl3", 200},
  };
  // The answers of all rows agree on revision 2 and the same text, since none of these saves may
  // change the note. The rows differ in the status and in what the answer says about the refusal.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    push_test::LocalServer server;
    auto c = server.client();
    ASSERT_EQ(save(c, 0, "l1\nl2\nl3").status, 200);
    auto second = save(c, 1, "L1\nl2\nl3", false, "d2");
    ASSERT_EQ(second.body["rev"], 2);
    // The real id is known only at run time, so the table says "own" and the id is put in below. A
    // row with an empty base_store sends no such field at all.
    const std::string own = common::text_of(second.body["store"]);
    EXPECT_FALSE(own.empty());
    Json body = {{"topic", "room-a"}, {"token", "token-a"}, {"device_id", "d1"}, {"device_name", "设备d1"},
                 {"base_rev", k.base_rev}, {"text", k.mine}};
    if (std::string(k.base_store) == "own") body["base_store"] = own;
    if (std::string(k.base_store) == "other") body["base_store"] = "a-store-of-before";
    // Force overrides a conflict between two versions of one numbering, but not a base from
    // another store: the forced row expects the same 409 as the unforced one.
    if (k.force) body["force"] = true;
    auto a = c.post("/note/shared/save", body);
    EXPECT_EQ(a.status, k.status) << a.body.dump();
    EXPECT_EQ(a.body["rev"], 2);
    EXPECT_EQ(a.body["text"], "L1\nl2\nl3");
    EXPECT_EQ(a.body["store"], own);
    if (k.status == 409) {
      EXPECT_EQ(a.body["error"], "conflict");
      // One conflict holding both whole texts, even where a line merge would succeed. In the
      // second row, base 1 with "l1\nl2\nL3" would merge to "L1\nl2\nL3" if the numbers were
      // trusted; with a foreign store they are not, so no line-by-line comparison is expected.
      ASSERT_EQ(a.body["conflicts"].size(), 1u);
      EXPECT_EQ(a.body["conflicts"][0]["server"], "L1\nl2\nl3");
      EXPECT_EQ(a.body["conflicts"][0]["mine"], k.mine);
    } else {
      // Sending the text that is already current succeeds whatever the base says, since there is
      // nothing to decide. It does not count as a merge and adds no revision.
      EXPECT_EQ(a.body["merged"], false);
    }
    auto now = get(c);
    EXPECT_EQ(now.body["rev"], 2);
    EXPECT_EQ(now.body["text"], "L1\nl2\nl3");
    // Still the two versions from the setup: a refused text does not enter the history either.
    EXPECT_EQ(history(c, 50).body["items"].size(), 2u);
  }
}

// The store id names the numbering: kept with the data directory, new at each start without one.
TEST(NoteStore, KeptWithTheDataDirectoryNewWithoutOne) {
  test_support::TempDir data;
  push_server::Options with_data = push_test::LocalServer::default_options();
  with_data.data_dir = data.path();
  push_test::LocalServer server(with_data);
  auto c = server.client();
  const auto first = get(c).body["store"];
  ASSERT_TRUE(first.is_string());
  ASSERT_FALSE(first.get<std::string>().empty());
  // Every note answer names it.
  auto saved = save(c, 0, "kept");
  EXPECT_EQ(saved.body["store"], first);
  EXPECT_EQ(poll(c, 0, 0).body["store"], first);
  EXPECT_EQ(history(c, 5).body["store"], first);
  // Base 0 is behind revision 1 and "late" differs from "kept", so this save is refused. It leaves
  // the note at revision 1, which the save after the restart relies on.
  EXPECT_EQ(save(c, 0, "late", false, "d2").body["store"], first) << "conflict answer";

  // Started again on the same directory, so both the id and the revision numbers have to come from
  // what was stored there.
  server.restart(with_data);
  EXPECT_EQ(get(c).body["store"], first);
  // A save based on the kept revision and store goes on as before.
  Json body = {{"topic", "room-a"}, {"token", "token-a"}, {"device_id", "d1"}, {"device_name", "设备d1"},
               {"base_rev", 1}, {"text", "kept\nmore"}, {"base_store", first}};
  EXPECT_EQ(c.post("/note/shared/save", body).body["rev"], 2);

  // Neither server has a data directory. Two of them are compared so that a fixed fallback id
  // would be noticed, and one is then restarted to show that its id does not outlive the run.
  push_test::LocalServer no_data_1, no_data_2;
  const auto one = get(no_data_1.client()).body["store"];
  const auto two = get(no_data_2.client()).body["store"];
  EXPECT_NE(one, first);
  EXPECT_NE(one, two);
  no_data_1.restart();
  EXPECT_NE(get(no_data_1.client()).body["store"], one) << "a start without data counts anew";

  // A poll naming another store answers at once, even for the current revision.
  auto start = std::chrono::steady_clock::now();
  // Revision 2 is the current one, so with a matching store this poll would be held for up to 20
  // seconds. An answer within 5 can come only from the differing store id.
  auto quick = c.get("/note/shared/poll", {{"topic", "room-a"}, {"token", "token-a"}, {"rev", "2"}, {"store", "before"},
                                          {"wait", "20"}, {"device_id", "d1"}, {"device_name", "设备d1"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(quick.body["store"], first);
  EXPECT_EQ(quick.body["rev"], 2);
}

// A store id file that holds no id stops the start: a made-up one would pass off another
// numbering as this one.
TEST(NoteStore, ADamagedStoreIdStopsTheStart) {
  // The test changes a file of the data directory by hand, so it needs the store that keeps its
  // data there.
  SKIP_UNLESS_EMBEDDED_STORE();
  test_support::TempDir data;
  push_server::Options options = push_test::LocalServer::default_options();
  options.data_dir = data.path();
  { push_test::LocalServer server(options); }
  test_support::write_file(data.path() / "store_id", "");
  // The earlier server has already left its scope. If it were still running, the start would fail
  // because the directory is in use, and the test would pass without the damaged id being looked
  // at.
  EXPECT_ANY_THROW(push_test::LocalServer server(options));
}

// The history keeps 50 versions, and a merge needs the text of its base. After 51 saves the texts
// are v1 to v51 and revision 1 has been dropped, so a save based on it cannot be compared and is
// answered as stale, with the current text. Base 2 is still kept: "v2" became "v51" on one side
// and "v2 edited" on the other, an ordinary conflict on one line.
TEST(NoteSave, ABaseDroppedFromHistoryIsStale) {
  push_test::LocalServer server;
  auto c = server.client();
  for (int rev = 0; rev < 51; ++rev) ASSERT_EQ(save(c, rev, "v" + std::to_string(rev + 1)).status, 200);
  auto first = save(c, 1, "late edit");
  EXPECT_EQ(first.status, 409);
  EXPECT_EQ(first.body["error"], "stale");
  EXPECT_EQ(first.body["rev"], 51);
  EXPECT_EQ(first.body["text"], "v51");
  EXPECT_EQ(save(c, 0, "from nothing").body["error"], "stale") << "revision 0 is unknown once revision 1 is gone";
  EXPECT_EQ(save(c, 2, "v2 edited").body["error"], "conflict") << "revision 2 is the oldest kept: merged, not stale";
}

// Restoring adds the old text as a new revision instead of winding the number back: 1 and 2 stay
// in the history and the restored text becomes 3, credited to the device that restored it. The
// refused request comes first, so that the unchanged revision 2 proves it stored nothing. A
// request without a store field is accepted.
TEST(NoteSave, RestoreMakesTheChosenVersionANewRevision) {
  push_test::LocalServer server;
  auto c = server.client();
  save(c, 0, "first");
  save(c, 1, "second");
  Json body = {{"topic", "room-a"}, {"token", "token-a"}, {"rev", 1}, {"device_id", "d9"}, {"device_name", "前台"}};
  // Revision 1 of a history listed by another store (before a restart without data) is another
  // text: refused, nothing stored.
  Json listed_elsewhere = body;
  listed_elsewhere["store"] = "a-store-of-before";
  auto refused = c.post("/note/shared/restore", listed_elsewhere);
  EXPECT_EQ(refused.status, 409) << refused.body.dump();
  EXPECT_EQ(refused.body["ok"], false);
  EXPECT_EQ(get(c).body["rev"], 2);
  auto r = c.post("/note/shared/restore", body);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["rev"], 3);
  EXPECT_EQ(r.body["text"], "first");
  EXPECT_EQ(r.body["editor"], "前台");
  EXPECT_EQ(get(c).body["text"], "first");

  // A revision that never existed is answered as not found, with a message, and the note stays at
  // 3.
  body["rev"] = 99;
  auto missing = c.post("/note/shared/restore", body);
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.body.value("error", std::string()).empty());
  EXPECT_EQ(get(c).body["rev"], 3);
}

// 55 saves leave revisions 6 to 55, listed newest first, so item k holds revision 55 - k: item 0
// is 55 and item 49 is 6. The last text is 200 characters long to show that the preview is cut at
// 80 while the full text is still delivered.
TEST(NoteHistory, NewestFirstWithTheLast50) {
  push_test::LocalServer server;
  auto c = server.client();
  const std::string long_text(200, 'x');
  for (int rev = 0; rev < 55; ++rev) save(c, rev, rev == 54 ? long_text : "v" + std::to_string(rev + 1));
  auto all = history(c, 50);
  ASSERT_EQ(all.status, 200);
  const auto& items = all.body["items"];
  ASSERT_EQ(items.size(), 50u);
  EXPECT_EQ(items[0]["rev"], 55);
  EXPECT_EQ(items[0]["text"], long_text);
  EXPECT_EQ(items[0]["preview"], std::string(80, 'x'));
  EXPECT_EQ(items[0]["editor"], "设备d1");
  EXPECT_EQ(items[49]["rev"], 6);
  EXPECT_EQ(items[1]["base_rev"], 53);
  EXPECT_EQ(history(c, 3).body["items"].size(), 3u);
  // Asking for more than is kept is no error; the answer just holds the 50 there are.
  EXPECT_EQ(history(c, 500).body["items"].size(), 50u);
}

TEST(NotePoll, HoldsUntilANewerRevisionThenAnswersTheWholeState) {
  push_test::LocalServer server;
  auto c = server.client();
  save(c, 0, "one");
  auto start = std::chrono::steady_clock::now();
  // Runs on its own thread because the request blocks until the save below. The pause afterwards
  // gives it time to reach the server, so that the check sees a held poll and not one still on its
  // way.
  auto waiting = std::async(std::launch::async, [&] { return poll(c, 1, 20, "d2"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "nothing newer yet";
  save(c, 1, "two");
  auto a = waiting.get();
  // The limit of 10 seconds lies well under the wait of 20, so the poll must have been ended by
  // the save and not by running out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["ok"], true);
  EXPECT_EQ(a.body["rev"], 2);
  EXPECT_EQ(a.body["text"], "two");
  EXPECT_EQ(a.body["editor"], "设备d1");
  EXPECT_EQ(a.body["updated_at"], server.clock_s.load());
  EXPECT_TRUE(a.body["editors"].is_array());

  // An older (or, after a restart without data, a newer) revision answers at once.
  EXPECT_EQ(poll(c, 1, 20).body["rev"], 2);
  EXPECT_EQ(poll(c, 9, 20).body["rev"], 2);
  // Nothing newer within the wait: the full state all the same.
  auto idle = poll(c, 2, 1);
  EXPECT_EQ(idle.body["rev"], 2);
  EXPECT_EQ(idle.body["text"], "two");
}

// Editors are judged by the fixture's clock, which the test moves by hand, so no real waiting is
// needed. The devices that merely read or poll here, d3, d4 and d5, must not show up. The lists
// are compared as JSON arrays, so their order counts as well.
TEST(NotePresence, DevicesThatEditedInTheLast30Seconds) {
  push_test::LocalServer server;
  auto c = server.client();
  save(c, 0, "one", false, "d2");
  server.clock_s = server.clock_s + 10;
  save(c, 1, "two", false, "d1");
  // Having the note open is not editing.
  auto both = get(c, "d4", "旁观");
  EXPECT_EQ(both.body["editors"], Json::parse(R"([{"id": "d2", "name": "设备d2"}, {"id": "d1", "name": "设备d1"}])"));
  EXPECT_EQ(poll(c, 2, 0, "d5").body["editors"], both.body["editors"]);

  server.clock_s = server.clock_s + 25;  // d1 saved 25 s ago, d2 35 s ago
  auto later = get(c, "d3", "后台");
  EXPECT_EQ(later.body["editors"], Json::parse(R"([{"id": "d1", "name": "设备d1"}])"));
}

// When a forced save replaces a version by another device, the note's state says which revision
// was lost, whose it was and who replaced it, so that the other device can be told. Base 2 is
// already current here: the record depends on the force flag and the other author, not on a
// conflict having been overridden.
TEST(NoteSave, ForcedSaveOverAnotherDevicesVersionNamesIt) {
  push_test::LocalServer server;
  auto c = server.client();
  save(c, 0, "base", false, "d1");
  save(c, 1, "theirs", false, "d2");
  // d1 keeps its version over d2's.
  EXPECT_EQ(save(c, 2, "mine", true, "d1").status, 200);
  auto state = poll(c, 2, 0, "d2").body;
  EXPECT_EQ(state["rev"], 3);
  EXPECT_EQ(state["replaced"], Json::parse(R"({"rev": 2, "device_id": "d2", "editor": "设备d2", "by": "设备d1"})"));
  // The replaced text stays restorable.
  EXPECT_EQ(history(c, 50).body["items"][1]["text"], "theirs");
  // A forced save over the device's own version, and any later version, name nothing.
  EXPECT_EQ(save(c, 3, "mine again", true, "d1").status, 200);
  EXPECT_FALSE(get(c).body.contains("replaced"));
}

// The process is killed without a chance to write anything more, so whatever it had answered with
// success must already be in the data directory. The accepted texts are collected in order, which
// makes text i revision i + 1 and the length of the list the current revision.
TEST(NotePersistence, NoAcceptedRevisionLostWhenKilled) {
  test_support::TempDir data;
  const std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--data", data.path().string()};
  std::vector<std::string> accepted;
  std::int64_t last_alert = 0;
  {
    push_test::ServerProcess proc(PUSH_SERVER_EXE, args);
    auto c = proc.client();
    std::int64_t rev = 0;
    for (int i = 0; i < 8; ++i) {
      auto a = save(c, rev, "line " + std::to_string(i) + "\n说明");
      ASSERT_EQ(a.status, 200);
      rev = a.body["rev"].get<std::int64_t>();
      accepted.push_back(a.body["text"].get<std::string>());
    }
    auto merged = save(c, rev - 1, "line 6\n说明\n追加", false, "d2");
    ASSERT_EQ(merged.status, 200) << merged.body.dump();
    ASSERT_EQ(merged.body["merged"], true);
    accepted.push_back(merged.body["text"].get<std::string>());
    ASSERT_EQ(save(c, rev - 1, "line X\n说明").status, 409);  // a conflict stores nothing
    auto alert = c.post("/alert", {{"topic", "room-a"}, {"token", "token-a"}, {"machine", "m"}});
    last_alert = alert.body["id"].get<std::int64_t>();
    proc.kill_hard();  // right after the last answer
  }
  // A new process on the same directory. It chooses its own port again, so it also needs a new
  // client.
  push_test::ServerProcess proc(PUSH_SERVER_EXE, args);
  auto c = proc.client();
  auto now = get(c);
  EXPECT_EQ(now.body["rev"], static_cast<std::int64_t>(accepted.size()));
  EXPECT_EQ(now.body["text"], accepted.back());
  auto items = history(c, 50).body["items"];
  ASSERT_EQ(items.size(), accepted.size());
  // The history runs newest first and accepted oldest first, hence the reversed index: with 9
  // texts, text 0 is compared with item 8.
  for (std::size_t i = 0; i < accepted.size(); ++i) EXPECT_EQ(items[accepted.size() - 1 - i]["text"], accepted[i]);
  // The next save continues the revision numbers.
  EXPECT_EQ(save(c, static_cast<std::int64_t>(accepted.size()), "next").body["rev"], static_cast<std::int64_t>(accepted.size()) + 1);
  auto alerts = c.get("/alert/poll", {{"topic", "room-a"}, {"token", "token-a"}, {"since", "0"}, {"wait", "0"}});
  EXPECT_EQ(alerts.body["last_id"], last_alert);
}

// A server killed during a save leaves the temporary file it was writing; the next start
// removes such files, and only them.
TEST(NotePersistence, TemporaryFilesOfCutSavesAreRemovedAtStart) {
  SKIP_UNLESS_EMBEDDED_STORE();
  test_support::TempDir data;
  push_server::Options options = push_test::LocalServer::default_options();
  options.data_dir = data.path();
  { push_test::LocalServer server(options); save(server.client(), 0, "keep me"); }
  // The names are taken from the server's own function, so the leftovers match the real files of
  // these rooms.
  const auto note = push_server::room_file(data.path(), "note", "room-a").filename().string();
  const auto alerts = push_server::room_file(data.path(), "alerts", "room-b").filename().string();
  // The pattern to be removed: a dot, the name of a room file, ".tmp-" and exactly six letters or
  // digits. A room with no stored file counts too, as room-b shows. The names below each miss one
  // part, such as five or seven characters, or an underscore among the six.
  const std::vector<std::string> leftovers = {"." + note + ".tmp-Ab3xYz", "." + note + ".tmp-000000", "." + alerts + ".tmp-q9Wk2L"};
  const std::vector<std::string> others = {
      "notes.txt", note + ".tmp-Ab3xYz",  // no leading dot
      "." + note + ".tmp-Ab3xY", "." + note + ".tmp-Ab3xYz1", "." + note + ".tmp-Ab3_yz", ".tmp-Ab3xYz", "." + note + ".bak"};
  for (const auto& name : leftovers) test_support::write_file(data / name, R"({"versions": [{"rev": 2, "te)");
  for (const auto& name : others) test_support::write_file(data / name, "mine");
  // Its name fits the pattern completely, but it is a directory and so must stay.
  std::filesystem::create_directory(data / ("." + note + ".tmp-Dir123"));

  push_test::LocalServer server(options);
  for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(data / name)) << name;
  for (const auto& name : others) EXPECT_EQ(test_support::read_file(data / name), "mine") << name;
  EXPECT_TRUE(std::filesystem::is_directory(data / ("." + note + ".tmp-Dir123")));
  EXPECT_EQ(get(server.client()).body["text"], "keep me");
}

// Starting with an empty note in place of an unreadable one would let the next save overwrite what
// could still be rescued. The file is cut in half, and after the failed start it must hold exactly
// those same bytes.
TEST(NotePersistence, ADamagedDataFileStopsTheStartInsteadOfBeingOverwritten) {
  SKIP_UNLESS_EMBEDDED_STORE();
  test_support::TempDir data;
  push_server::Options options = push_test::LocalServer::default_options();
  options.data_dir = data.path();
  { push_test::LocalServer server(options); save(server.client(), 0, "keep me"); }
  std::filesystem::path note_file;
  for (const auto& e : std::filesystem::directory_iterator(data.path())) {
    // Found by its prefix, because the directory also holds files that are not notes, such as the
    // store id.
    if (e.path().filename().string().rfind("note-", 0) == 0) note_file = e.path();
  }
  ASSERT_FALSE(note_file.empty());
  auto content = test_support::read_file(note_file);
  test_support::write_file(note_file, content.substr(0, content.size() / 2));
  EXPECT_ANY_THROW(push_test::LocalServer server(options));
  EXPECT_EQ(test_support::read_file(note_file), content.substr(0, content.size() / 2));
}

// Two servers on one directory would each number revisions on their own and overwrite the other's
// files. The first is held by pointer so that it can be stopped in mid-test, which must free the
// directory for the next start.
TEST(NotePersistence, OneDataDirectoryServesOneServerAtATime) {
  SKIP_UNLESS_EMBEDDED_STORE();
  test_support::TempDir data;
  push_server::Options options = push_test::LocalServer::default_options();
  options.data_dir = data.path();
  auto first = std::make_unique<push_test::LocalServer>(options);
  EXPECT_THROW(push_test::LocalServer second(options), std::runtime_error);
  first.reset();
  push_test::LocalServer after(options);
  EXPECT_EQ(get(after.client()).status, 200);
}

// A change must not stay visible in the running server once storing it has failed, or clients
// would build on a revision that is gone after a restart. One note and one alert are stored first,
// so that both kinds of file exist and both refusals can be compared with a known state.
TEST(NotePersistence, AChangeThatCannotBeStoredIsRefusedAndForgotten) {
  SKIP_UNLESS_EMBEDDED_STORE();
  test_support::TempDir data;
  push_server::Options options = push_test::LocalServer::default_options();
  options.data_dir = data.path();
  push_test::LocalServer server(options);
  auto c = server.client();
  ASSERT_EQ(save(c, 0, "stored").status, 200);
  ASSERT_EQ(c.post("/alert", {{"topic", "room-a"}, {"token", "token-a"}, {"machine", "m"}}).status, 200);
  // Every room file becomes a directory: the next atomic replace fails.
  for (const auto& e : std::filesystem::directory_iterator(data.path())) {
    std::filesystem::remove(e.path());
    std::filesystem::create_directories(e.path() / "blocker");
  }
  auto refused = save(c, 1, "not stored");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body["ok"], false);
  EXPECT_EQ(get(c).body["rev"], 1);
  EXPECT_EQ(get(c).body["text"], "stored");
  EXPECT_EQ(c.post("/alert", {{"topic", "room-a"}, {"token", "token-a"}, {"machine", "m"}}).status, 500);
  // The first alert got id 1; the refused one must not have moved the number on.
  EXPECT_EQ(c.get("/alert/poll", {{"topic", "room-a"}, {"token", "token-a"}, {"since", "0"}, {"wait", "0"}}).body["last_id"], 1);
}

// Random edits on separate lines always merge cleanly and keep both sides' changes; the same
// line changed two ways always conflicts. Catches a wrong argument order or a hang in the merge.
TEST(TextMerge, RandomEditsOnSeparateLinesMergeAndSameLineEditsConflict) {
  // A fixed seed, so a failing round comes up again at the same place in the next run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    int n = 3 + static_cast<int>(rng() % 12);
    std::vector<std::string> base;
    for (int i = 0; i < n; ++i) base.push_back("line" + std::to_string(i % 4));  // repeated lines on purpose
    auto join = [](const std::vector<std::string>& lines) {
      std::string t;
      for (std::size_t i = 0; i < lines.size(); ++i) t += (i ? "\n" : "") + lines[i];
      return t;
    };
    int i = static_cast<int>(rng() % n), j = static_cast<int>(rng() % n);
    auto server = base, mine = base, both = base;
    server[i] = "server" + std::to_string(round);
    both[i] = server[i];
    // At least one unchanged line lies between the two edits, which keeps them separate changes.
    // Neighbouring lines, a distance of 1, match neither branch, so such rounds assert nothing.
    if (std::abs(i - j) >= 2) {
      mine[j] = "mine" + std::to_string(round);
      both[j] = mine[j];
      auto m = push_server::merge_texts(join(base), join(server), join(mine));
      ASSERT_TRUE(m.clean) << join(base) << " | " << i << "," << j;
      EXPECT_EQ(m.text, join(both));
    } else if (i == j) {
      mine[j] = "mine" + std::to_string(round);
      auto m = push_server::merge_texts(join(base), join(server), join(mine));
      ASSERT_FALSE(m.clean);
      ASSERT_EQ(m.places.size(), 1u);
      EXPECT_EQ(m.places[0].line, static_cast<std::size_t>(i + 1));
      EXPECT_EQ(m.places[0].server, server[i]);
      EXPECT_EQ(m.places[0].mine, mine[j]);
    }
  }
}

}  // namespace
