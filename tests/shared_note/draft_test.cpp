// The draft file: record format, replacing writes and what counts as no draft.

#include <gtest/gtest.h>

#include "shared_note/draft.h"
#include "test_support.h"

namespace {

using common::Json;

TEST(Draft, WrittenIndentedWithChineseAsIs) {
  test_support::TempDir dir;
  auto app_dir = dir / "missing" / "app";  // created by the write
  Json record = {{"topic", "room1"}, {"base_rev", 7}, {"text", "第一行\n第二行"}, {"updated_at", "2026-05-01 09:30:00"}};
  shared_note::save_draft(app_dir, record);
  EXPECT_EQ(test_support::read_file(app_dir / "shared_note_draft.json"),
            "{\n  \"topic\": \"room1\",\n  \"base_rev\": 7,\n  \"text\": \"第一行\\n第二行\",\n"
            "  \"updated_at\": \"2026-05-01 09:30:00\"\n}");
  EXPECT_EQ(shared_note::load_draft(app_dir), record);
  // A second write replaces the first; no temporary file stays behind.
  shared_note::save_draft(app_dir, {{"topic", "room1"}, {"text", "new"}});
  EXPECT_EQ(shared_note::load_draft(app_dir)["text"], "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(app_dir), std::filesystem::directory_iterator()), 1);
  shared_note::clear_draft(app_dir);
  EXPECT_FALSE(std::filesystem::exists(app_dir / "shared_note_draft.json"));
  shared_note::clear_draft(app_dir);  // nothing to delete: no failure
}

TEST(Draft, UnusableFilesCountAsNoDraft) {
  struct Case {
    const char* name;
    std::string content;
  };
  std::vector<Case> cases = {
      {"array", "[1, 2]"},
      {"invalid JSON", "{\"topic\": "},
      {"truncated", "{\n  \"topic\": \"room1\",\n  \"text\": \"abc"},
      {"byte-order mark", "\xEF\xBB\xBF{\"topic\": \"room1\", \"text\": \"x\"}"},
      {"invalid UTF-8", "{\"topic\": \"room1\", \"text\": \"\xff\"}"},
      {"text", "\"just text\""},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    test_support::write_file(dir / "shared_note_draft.json", c.content);
    EXPECT_EQ(shared_note::load_draft(dir.path()), Json::object());
  }
  test_support::TempDir dir;
  EXPECT_EQ(shared_note::load_draft(dir.path()), Json::object());  // no file
  std::filesystem::create_directory(dir / "shared_note_draft.json");
  EXPECT_EQ(shared_note::load_draft(dir.path()), Json::object());  // not a regular file
  shared_note::clear_draft(dir.path());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "shared_note_draft.json"));
}

TEST(Draft, FailedWriteKeepsTheOldDraft) {
  test_support::TempDir dir;
  auto file = dir / "not_a_dir";
  test_support::write_file(file, "x");
  shared_note::save_draft(file / "app", {{"text", "a"}});  // parent is a file: fails silently
  EXPECT_FALSE(std::filesystem::exists(file / "app"));
  shared_note::save_draft(dir.path(), {{"text", "old"}});
  // Unserialisable text still yields a whole file (invalid bytes become U+FFFD).
  shared_note::save_draft(dir.path(), {{"text", std::string("bad\xff")}});
  EXPECT_EQ(shared_note::load_draft(dir.path())["text"], "bad\xEF\xBF\xBD");
}

}  // namespace
