/*
 * Checks how config.json is loaded, set aside, saved and given a room. A missing file gives an
 * empty object and no problem; an unusable one is moved to a config.json.bad- name beside it, and
 * the caller gets an empty object, a problem text and the new path. Cases run in temporary
 * directories of their own, so one case's set-aside file cannot be taken for another's. The last
 * test applies configure_room() to several earlier configurations and hands each result to a
 * shared note engine.
 */
#include "config_file.h"

#include "common/json_read.h"
#include "shared_note/note_engine.h"

#include <gtest/gtest.h>

#include "test_support.h"

using common::Json;
namespace fs = std::filesystem;

namespace {

// The one file beside config.json that holds the set-aside content.
std::optional<fs::path> aside_file(const fs::path& dir) {
  // Returns the first match in whatever order the directory is listed, which is enough as long as
  // a test sets aside one file per directory.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("config.json.bad-", 0) == 0) return entry.path();
  }
  return std::nullopt;
}

}  // namespace

TEST(ConfigFile, MissingFileGivesAnEmptyConfiguration) {
  test_support::TempDir dir;
  auto loaded = receiver::load_config_file(dir / "config.json");
  EXPECT_EQ(loaded.cfg, Json::object());
  EXPECT_TRUE(loaded.problem.empty());
  EXPECT_FALSE(loaded.set_aside);
}

TEST(ConfigFile, ReadsAMappingKeepingKeyOrder) {
  test_support::TempDir dir;
  test_support::write_file(dir / "config.json", R"({"z": 1, "a": "主播", "m": {"k": [1]}})");
  auto loaded = receiver::load_config_file(dir / "config.json");
  EXPECT_TRUE(loaded.problem.empty());
  // Compared as text, so that the order z, a, m counts and not only the values.
  EXPECT_EQ(loaded.cfg.dump(), R"({"z":1,"a":"主播","m":{"k":[1]}})");
}

TEST(ConfigFile, UnusableFilesAreSetAsideWhole) {
  const std::string contents[] = {
      "{not json",
      "[1, 2, 3]",
      "\"just text\"",
      "",
      std::string("{\"a\": \"\xff\xfe\"}"),  // not UTF-8
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    test_support::TempDir dir;
    test_support::write_file(dir / "config.json", content);
    auto loaded = receiver::load_config_file(dir / "config.json");
    EXPECT_EQ(loaded.cfg, Json::object());
    EXPECT_FALSE(loaded.problem.empty());
    ASSERT_TRUE(loaded.set_aside);
    EXPECT_EQ(aside_file(dir.path()), loaded.set_aside);
    // Byte for byte the same, also for the content that is not UTF-8, so the user can still rescue
    // what was in the file.
    EXPECT_EQ(test_support::read_file(*loaded.set_aside), content);
    EXPECT_FALSE(fs::exists(dir / "config.json"));
  }
}

TEST(ConfigFile, UnreadablePathIsSetAside) {
  test_support::TempDir dir;
  // A directory in the place of the file cannot be read as one. The inner folder shows that it is
  // moved together with its contents.
  fs::create_directories(dir / "config.json" / "inner");
  auto loaded = receiver::load_config_file(dir / "config.json");
  EXPECT_EQ(loaded.cfg, Json::object());
  ASSERT_TRUE(loaded.set_aside);
  EXPECT_TRUE(fs::is_directory(*loaded.set_aside / "inner"));
}

TEST(ConfigFile, SaveWritesReadableUtf8AndReadsBack) {
  test_support::TempDir dir;
  Json cfg = {{"receiver_mode", "anchor"}, {"cloud", {{"topic", "直播间"}}}};
  receiver::save_config_file(dir / "config.json", cfg);
  std::string text = test_support::read_file(dir / "config.json");
  EXPECT_NE(text.find("\"topic\": \"直播间\""), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"cloud\""), std::string::npos) << text;
  EXPECT_EQ(receiver::load_config_file(dir / "config.json").cfg, cfg);
}

TEST(ConfigFile, DeepOrOversizedFilesAreSetAside) {
  // Three ways to go over a limit. The first is both long and deep; the second is tiny but nests
  // 65 arrays inside the object, so only its depth can be refused; the third is flat, and the 11
  // bytes around its padding take it just past kMaxJsonFileBytes.
  const std::string cases[] = {
      "{\"a\": " + std::string(200 * 1024, '[') + std::string(200 * 1024, ']') + "}",  // 400 KB, well formed
      "{\"a\": " + std::string(65, '[') + std::string(65, ']') + "}",
      "{\"pad\": \"" + std::string(common::kMaxJsonFileBytes, ' ') + "\"}",
  };
  for (const auto& content : cases) {
    // Traces the size instead of the content, which would flood the output of a failing test.
    SCOPED_TRACE(content.size());
    test_support::TempDir dir;
    test_support::write_file(dir / "config.json", content);
    auto loaded = receiver::load_config_file(dir / "config.json");
    EXPECT_EQ(loaded.cfg, Json::object());
    EXPECT_FALSE(loaded.problem.empty());
    ASSERT_TRUE(loaded.set_aside);
    EXPECT_EQ(fs::file_size(*loaded.set_aside), content.size());
  }
}

// The run script points the program at its local room; alert feed, remote views and the shared
// note must all take the room from there.
TEST(ConfigFile, ConfigureRoomSwitchesTheCloudOnAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    Json before;
  };
  const Case cases[] = {
      {"empty", Json::object()},
      {"switched off, with a second server",
       Json{{"remote_quality", "smooth"},
            {"cloud", {{"server", "http://old"}, {"alt_server", "http://alt"}, {"enabled", false}, {"topic", "t"}}}}},
      {"cloud not a mapping", Json{{"cloud", "http://old"}, {"device_name", "直播机B"}}},
      {"not a mapping at all", Json::array({1, 2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json cfg = c.before;
    receiver::configure_room(cfg, "http://127.0.0.1:8787", "room-1", "secret", "http://127.0.0.1:8787");
    ASSERT_TRUE(cfg.is_object());
    const Json& cloud = cfg["cloud"];
    EXPECT_EQ(cloud["server"], "http://127.0.0.1:8787");
    EXPECT_EQ(cloud["topic"], "room-1");
    EXPECT_EQ(cloud["token"], "secret");
    EXPECT_EQ(cloud["enabled"], true);
    EXPECT_EQ(cfg["viewer_page_host"], "http://127.0.0.1:8787");
    // The array case has no keys to keep; for it the checks above suffice, that it became an
    // object holding the room.
    if (c.before.is_object()) {
      for (const auto& [key, value] : c.before.items()) {
        if (key != "cloud") {
          EXPECT_EQ(cfg[key], value) << key;
        }
      }
      const Json& old_cloud = common::member(c.before, "cloud");
      // An old `cloud` that is missing or a plain string, as in the third case, has nothing to
      // carry over. Otherwise the second server's address must survive the change of room.
      if (old_cloud.is_object() && old_cloud.contains("alt_server")) {
        EXPECT_EQ(cloud["alt_server"], old_cloud["alt_server"]);
      }
    }

    // The shared note takes the room as configured.
    shared_note::NoteOptions options;
    // Captures a copy, so the engine's callback does not depend on the loop's `cfg`.
    options.cfg_getter = [cfg] { return cfg; };
    auto engine = shared_note::SharedNoteEngine::create(std::move(options));
    EXPECT_TRUE(engine->configure());
    engine->shutdown();
  }
}
