/*
 * Checks what happens when the receiver starts: whether it is enabled, and how an older
 * configuration is completed. Either a marker beside the application directory or the exact mode
 * "anchor" enables it; the configuration is then completed in memory and saved once. The migration
 * tests call complete_config directly on plain JSON, without a host. Together they hold that
 * present values are kept unless a named rule changes them, and that a second run adds nothing.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "anchor_features/anchor_features.h"
#include "fake_host.h"
#include "test_support.h"

using anchor_features::AnchorFeatures;
using common::Json;
namespace fs = std::filesystem;

// The marker lies beside the application directory, not in it. Trailing slashes are ignored first,
// since "/opt/live/app/" would otherwise give a path inside "app". A bare "app" leaves only the
// file name, and an empty directory falls back to the folder of the module file.
TEST(MarkerPath, ReplacesTheLastComponent) {
  const fs::path module_file = "/opt/live/lib/anchor_features.so";
  const std::pair<std::string, fs::path> cases[] = {
      {"/opt/live/app", "/opt/live/anchor_receiver.marker"},
      {"/opt/live/app/", "/opt/live/anchor_receiver.marker"},
      {"/opt/live/app//", "/opt/live/anchor_receiver.marker"},
      {"app", "anchor_receiver.marker"},
      {"", "/opt/live/lib/anchor_receiver.marker"},
  };
  for (const auto& [app_dir, expected] : cases) {
    EXPECT_EQ(anchor_features::marker_path(app_dir, module_file), expected) << app_dir;
  }
}

TEST(Construction, EnablingRule) {
  struct Case {
    bool marker;
    Json cfg;
    bool enabled;
  };
  // The mode is compared exactly, so "Anchor" does not enable the receiver, and a marker wins even
  // over "viewer".
  const Case cases[] = {
      {false, Json::object(), false},
      {false, {{"receiver_mode", "anchor"}}, true},
      {false, {{"receiver_mode", "viewer"}, {"remote_quality", "balance"}}, false},
      {false, {{"receiver_mode", "Anchor"}}, false},
      {true, {{"receiver_mode", "viewer"}}, true},
      {true, Json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg.dump() + (c.marker ? " with marker" : ""));
    test_support::TempDir parent;
    // The marker is looked for one level above "app", so each case gets its own parent directory
    // and cannot see a marker from another.
    fs::create_directories(parent / "app");
    if (c.marker) fs::create_directories(parent / "anchor_receiver.marker");  // a directory counts too
    SavedConfigs saved;
    auto host = std::make_shared<FakeHost>(c.cfg, (parent / "app").string());
    AnchorFeatures features(host);
    EXPECT_EQ(features.enabled, c.enabled);
    if (c.enabled) {
      // There is one save, made after all changes, so the saved copy equals the configuration in
      // memory.
      EXPECT_EQ(saved.count(), 1);
      EXPECT_EQ(saved.last(), host->cfg().snapshot());
    } else {
      // A disabled receiver must leave a viewer's configuration exactly as it was, with no
      // defaults added and nothing saved.
      EXPECT_EQ(saved.count(), 0);
      EXPECT_EQ(host->cfg().snapshot(), c.cfg);
    }
  }
}

TEST(Construction, MarkerStartAddsAnchorModeSoLaterStartsNeedNoMarker) {
  test_support::TempDir parent;
  fs::create_directories(parent / "app");
  test_support::write_file(parent / "anchor_receiver.marker", "");
  SavedConfigs saved;
  auto first = std::make_shared<FakeHost>(Json::object(), (parent / "app").string());
  // The object lives only for this statement; what remains is the saved configuration, which the
  // second start uses.
  ASSERT_TRUE(AnchorFeatures(first).enabled);
  EXPECT_EQ(saved.last()["receiver_mode"], "anchor");

  // With the marker gone, only the saved mode can enable the second start.
  fs::remove(parent / "anchor_receiver.marker");
  auto second = std::make_shared<FakeHost>(saved.last(), (parent / "app").string());
  EXPECT_TRUE(AnchorFeatures(second).enabled);
}

TEST(Construction, FailingSaveKeepsTheChangesInMemory) {
  // The saving side is made to fail, so nothing is counted, but construction must still succeed
  // with the receiver enabled.
  SavedConfigs saved(/*failing=*/true);
  auto host = std::make_shared<FakeHost>(Json{{"receiver_mode", "anchor"}});
  AnchorFeatures features(host);
  EXPECT_TRUE(features.enabled);
  EXPECT_EQ(saved.count(), 0);
  // This key was not in the given configuration, so its value proves that the completed defaults
  // stay in use although they were not stored.
  EXPECT_EQ(host->cfg().get("remote_policy"), "auto");
}

TEST(Migration, FreshConfigurationGetsEveryDefaultInOrder) {
  Json cfg = {{"receiver_mode", "anchor"}, {"cloud", {{"topic", "room"}}}};
  anchor_features::complete_config(cfg);
  std::vector<std::string> keys;
  for (const auto& [key, value] : cfg.items()) keys.push_back(key);
  // Iteration follows insertion order: the keys already present stay in front and missing ones are
  // added behind them. "remote_policy" comes last.
  EXPECT_EQ(keys, (std::vector<std::string>{"receiver_mode", "cloud", "alert_display_mode", "auto_remote_on_alert",
                                            "remote_connect_mode", "remote_quality", "remote_duplicate_policy",
                                            "remote_max_windows", "remote_auto_close", "remote_quality_clear_default_v2",
                                            "alert_type_settings", "remote_policy"}));
  EXPECT_EQ(cfg["remote_policy"], "auto");
  EXPECT_EQ(cfg["remote_quality_clear_default_v2"], true);
  // Comparing the size as well as the entries ensures that the table holds no types beyond those
  // in ALERT_TYPES.
  ASSERT_EQ(cfg["alert_type_settings"].size(), 12u);
  for (const auto& type : anchor_features::ALERT_TYPES) {
    EXPECT_EQ(cfg["alert_type_settings"][std::string(type.key)],
              (Json{{"remote_policy", "follow"}, {"display_mode", "global"}, {"sound", "global"}, {"speak", "global"},
                    {"remote_delay", 0}}));
  }
}

TEST(Migration, Rules) {
  struct Case {
    const char* name;
    Json cfg;
    std::vector<std::pair<std::string, Json>> expected;  // JSON pointer -> value after migration
  };
  // Builds the JSON pointer to one field of the "face_verify" entry, for example
  // "/alert_type_settings/face_verify/sound".
  auto type = [](const char* field) { return std::string("/alert_type_settings/face_verify/") + field; };
  // A key that is present counts as set even when it holds "" or 0. "balance" turns into "clear"
  // only while the flag "remote_quality_clear_default_v2" is absent; the flag is then stored, so a
  // later choice of "balance" stays. Known qualities keep their spelling, and other values become
  // "clear". A missing "remote_policy" becomes "notice" if automatic remote was off or the connect
  // mode was manual, otherwise "auto". Tables or entries that are not objects are rebuilt with
  // defaults.
  const Case cases[] = {
      {"present empty keys keep their value", {{"alert_display_mode", ""}, {"remote_max_windows", 0}},
       {{"/alert_display_mode", ""}, {"/remote_max_windows", 0}}},
      {"balance in capitals becomes clear once", {{"remote_quality", "BaLaNcE"}},
       {{"/remote_quality", "clear"}, {"/remote_quality_clear_default_v2", true}}},
      {"balance stays after the one-time change", {{"remote_quality", "balance"}, {"remote_quality_clear_default_v2", true}},
       {{"/remote_quality", "balance"}}},
      {"smooth in capitals passes unchanged", {{"remote_quality", "SMOOTH"}}, {{"/remote_quality", "SMOOTH"}}},
      {"unknown quality", {{"remote_quality", "ultra"}}, {{"/remote_quality", "clear"}}},
      {"quality of no value", {{"remote_quality", nullptr}}, {{"/remote_quality", "clear"}}},
      {"quality of a number", {{"remote_quality", 5}}, {{"/remote_quality", "clear"}}},
      {"auto remote switched off", {{"auto_remote_on_alert", false}}, {{"/remote_policy", "notice"}}},
      {"manual connect mode", {{"auto_remote_on_alert", true}, {"remote_connect_mode", "manual"}},
       {{"/remote_policy", "notice"}}},
      {"empty connect mode counts as auto", {{"remote_connect_mode", ""}}, {{"/remote_policy", "auto"}}},
      {"present policy is kept", {{"remote_policy", "silent"}, {"auto_remote_on_alert", false}},
       {{"/remote_policy", "silent"}}},
      {"settings that are not a mapping", {{"alert_type_settings", "broken"}}, {{type("remote_policy"), "follow"}}},
      {"type entry that is not a mapping", {{"alert_type_settings", {{"face_verify", 3}}}},
       {{type("remote_delay"), 0}, {type("sound"), "global"}}},
      {"type fields present are kept",
       {{"alert_type_settings", {{"face_verify", {{"sound", "off"}, {"remote_delay", 5}, {"remote_policy", "silent"}}}}}},
       {{type("sound"), "off"}, {type("remote_delay"), 5}, {type("remote_policy"), "silent"}, {type("speak"), "global"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json cfg = c.cfg;
    anchor_features::complete_config(cfg);
    // `at` throws when the path does not exist, so a field that was not filled in fails the test
    // instead of passing as null.
    for (const auto& [pointer, value] : c.expected) EXPECT_EQ(cfg.at(Json::json_pointer(pointer)), value) << pointer;
  }
}

TEST(Migration, TypePolicyFromOlderAutoRemote) {
  // Only the exact lowercase words and values equal to true, 1, false or 0 are translated. "ON",
  // "yes", 2, null and a list are not recognised and give "follow", which leaves the choice to the
  // global policy.
  const std::pair<Json, const char*> cases[] = {
      {"on", "auto"},    {"true", "auto"},  {"1", "auto"},      {true, "auto"},      {1, "auto"},  {1.0, "auto"},
      {"off", "notice"}, {"false", "notice"}, {"0", "notice"}, {false, "notice"},   {0, "notice"}, {0.0, "notice"},
      {"yes", "follow"}, {"ON", "follow"},  {2, "follow"},     {nullptr, "follow"}, {Json::array(), "follow"},
  };
  for (const auto& [auto_remote, policy] : cases) {
    Json cfg = {{"alert_type_settings", {{"hang_up", {{"auto_remote", auto_remote}}}}}};
    anchor_features::complete_config(cfg);
    const Json& settings = cfg["alert_type_settings"]["hang_up"];
    EXPECT_EQ(settings["remote_policy"], policy) << auto_remote.dump();
    EXPECT_EQ(settings["auto_remote"], auto_remote) << "the older field is never removed";
  }
  Json cfg = Json::object();
  anchor_features::complete_config(cfg);
  // The older field is read if it is there but must not be created in a new configuration.
  EXPECT_FALSE(cfg["alert_type_settings"]["hang_up"].contains("auto_remote"));
}

TEST(Migration, RunningTwiceChangesNothingMore) {
  Json cfg = {{"remote_quality", "balance"}, {"alert_type_settings", {{"auth", {{"auto_remote", "off"}}}}}};
  anchor_features::complete_config(cfg);
  // The first run changed "balance" to "clear" and set the flag. Putting the value back imitates a
  // deliberate choice, which the second run has to respect.
  cfg["remote_quality"] = "balance";  // chosen again by the user
  // Copied after that choice, so the comparison covers the kept quality as well as the "notice"
  // derived from "off".
  Json once = cfg;
  anchor_features::complete_config(cfg);
  EXPECT_EQ(cfg, once);
}

TEST(Migration, OlderConfigurationsOfAnySizeComplete) {
  // Completing inserts keys into the top-level mapping while the per-type table is filled in;
  // with enough keys the mapping's storage moves, which must not disturb the table.
  Json reference = {{"receiver_mode", "anchor"}};
  // The table does not depend on unrelated keys, so the one completed from this small
  // configuration serves as the pattern for all sizes.
  anchor_features::complete_config(reference);
  // Goes up one key at a time because the size at which storage moves depends on the container.
  // Having "remote_policy" already present changes how many keys are inserted, so both variants
  // are run.
  for (int extra = 0; extra <= 40; ++extra) {
    for (bool with_policy : {false, true}) {
      SCOPED_TRACE(std::to_string(extra) + (with_policy ? " keys with remote_policy" : " keys"));
      Json cfg = {{"receiver_mode", "anchor"}, {"cloud", {{"server", "http://127.0.0.1:1"}, {"topic", "room"}}}};
      for (int i = 0; i < extra; ++i) cfg["older_key_" + std::to_string(i)] = i;
      if (with_policy) cfg["remote_policy"] = "notice";
      anchor_features::complete_config(cfg);
      EXPECT_EQ(cfg["remote_policy"], with_policy ? "notice" : "auto");
      EXPECT_EQ(cfg["alert_type_settings"], reference["alert_type_settings"]);
      // On a non-const object operator[] inserts null for a missing key, so with no extra keys the
      // result is null, and otherwise the stored 0 is found. As this may change `cfg`, it comes
      // after the other checks.
      EXPECT_EQ(cfg["older_key_0"].is_null(), extra == 0);
    }
  }
}
