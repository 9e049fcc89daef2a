/*
 * Checks how the stored configuration, an alert's type key and the host's current message are
 * turned into one set of options. Each table case builds a new host and feature object through a
 * helper and asks for the options once. Without "receiver_mode" the receiver stays disabled and
 * fills in no defaults, so the cases also show what is used when keys are absent or malformed. The
 * last test keeps one object alive and changes its configuration between calls.
 */
#include <gtest/gtest.h>

#include "anchor_features/anchor_features.h"
#include "fake_host.h"

using anchor_features::AlertOptions;
using anchor_features::AnchorFeatures;
using common::Json;

namespace {

// Options for `key` under `cfg` with the host's current alert message `message`.
AlertOptions options(const Json& cfg, const Json& key, const std::string& message = "") {
  SavedConfigs saved;
  auto host = std::make_shared<FakeHost>(cfg);
  // Classification falls back on this text, so it has to be set before alert_options is called.
  host->alert_message = message;
  AnchorFeatures features(host);  // disabled without receiver_mode: the configuration stays as given
  return features.alert_options(key);
}

// Builds a configuration whose per-type table holds just this one entry; `settings` may be a
// non-object to test malformed input.
Json types(const char* key, Json settings) { return Json{{"alert_type_settings", {{key, std::move(settings)}}}}; }

}  // namespace

TEST(AlertOptions, ClassifiesOnlyKeysOutsideTheTable) {
  // Which type a key resolves to is seen through that type's delay.
  Json cfg = {{"alert_type_settings", Json::object()}};
  // Numbering starts at 1 because 0 is the delay of a type without settings. The first type gets 1
  // and is found again at index 1 - 1 = 0; a delay of 0 would make the index huge and `at` would
  // throw.
  int delay = 1;
  for (const auto& type : anchor_features::ALERT_TYPES) cfg["alert_type_settings"][std::string(type.key)] = {{"remote_delay", delay++}};
  auto resolved = [&](const Json& key, const std::string& message) {
    auto d = options(cfg, key, message).remote_delay;
    return std::string(anchor_features::ALERT_TYPES.at(static_cast<std::size_t>(d - 1)).key);
  };
  struct Case {
    Json key;
    std::string message;
    std::string type;
  };
  // A key from the table wins even against a message that points elsewhere, so "other" stays
  // "other" for a face check. An empty, null, unknown or numeric key leaves the decision to the
  // message, and text that matches no rule gives "other".
  const Case cases[] = {
      {"other", "请完成人脸验证", "other"},
      {"violation", "人脸验证", "violation"},
      {"", "请完成人脸验证", "face_verify"},
      {nullptr, "直播间违规", "violation"},
      {"unknown_type", "人机验证", "face_verify"},  // rule 1 matches "验证" first
      {"unknown_type", "人脸识别", "face_verify"},
      {"unknown_type", "实名认证提醒", "auth"},
      {"unknown_type", "检测到相同内容", "same_content"},
      {"unknown_type", "疑似录播", "record_warn"},
      {"unknown_type", "长时间无互动", "low_interaction"},
      {"unknown_type", "健康分扣除", "health_score"},
      {"unknown_type", "挂机检测", "hang_up"},
      {"unknown_type", "未经授权使用", "content_infringe"},
      {"unknown_type", "检测端掉线了", "offline"},
      {"unknown_type", "官方公告", "notice"},
      {"unknown_type", "平台发来一条消息", "other"},
      {"unknown_type", "", "other"},
      {7, "违规", "violation"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(c.key, c.message), c.type) << c.key.dump() << " " << c.message;
}

TEST(AlertOptions, PolicyDisplaySoundSpeechAndDelay) {
  struct Case {
    const char* name;
    Json cfg;
    AlertOptions expected;
  };
  // The expected values are, in order, policy, silent, display mode, remote, sound, speech and
  // delay. Silent turns off display, remote, sound and speech but keeps the delay, as the 5 shows.
  // A type's valid choice beats the global one; an unknown or null choice follows it, whereas a
  // null global "alert_sound" means off. Delays are cut to whole numbers, so 2.9 gives 2, and
  // negative or unreadable ones give 0.
  const Case cases[] = {
      {"defaults", Json::object(), {"auto", false, "bubble", true, true, true, 0}},
      {"type silent under global auto",
       types("face_verify", {{"remote_policy", "silent"}, {"remote_delay", 5}, {"display_mode", "fullscreen"}}),
       {"silent", true, "none", false, false, false, 5}},
      {"global silent followed", {{"remote_policy", "silent"}}, {"silent", true, "none", false, false, false, 0}},
      {"type notice", types("face_verify", {{"remote_policy", "notice"}}), {"notice", false, "bubble", false, true, true, 0}},
      {"unknown type policy falls back to global",
       Json{{"remote_policy", "notice"}, {"alert_type_settings", {{"face_verify", {{"remote_policy", "sometimes"}}}}}},
       {"notice", false, "bubble", false, true, true, 0}},
      {"unknown global policy becomes auto", {{"remote_policy", "manual"}}, {"auto", false, "bubble", true, true, true, 0}},
      {"global display mode", {{"alert_display_mode", "fullscreen"}}, {"auto", false, "fullscreen", true, true, true, 0}},
      {"type display mode passes through unchecked", types("face_verify", {{"display_mode", "banner"}}),
       {"auto", false, "banner", true, true, true, 0}},
      {"empty global display mode", {{"alert_display_mode", ""}}, {"auto", false, "bubble", true, true, true, 0}},
      {"alert_sound of no value is off", {{"alert_sound", nullptr}}, {"auto", false, "bubble", true, false, true, 0}},
      {"speak_alert false", {{"speak_alert", false}}, {"auto", false, "bubble", true, true, false, 0}},
      {"type choices override the globals",
       Json{{"alert_sound", false}, {"speak_alert", true},
            {"alert_type_settings", {{"face_verify", {{"sound", "on"}, {"speak", 0}}}}}},
       {"auto", false, "bubble", true, true, false, 0}},
      {"unknown choice follows the global",
       Json{{"alert_sound", false}, {"alert_type_settings", {{"face_verify", {{"sound", "loud"}, {"speak", nullptr}}}}}},
       {"auto", false, "bubble", true, false, true, 0}},
      {"delay text", types("face_verify", {{"remote_delay", "10"}}), {"auto", false, "bubble", true, true, true, 10}},
      {"negative delay", types("face_verify", {{"remote_delay", -5}}), {"auto", false, "bubble", true, true, true, 0}},
      {"fractional delay", types("face_verify", {{"remote_delay", 2.9}}), {"auto", false, "bubble", true, true, true, 2}},
      {"delay without a number", types("face_verify", {{"remote_delay", "soon"}}), {"auto", false, "bubble", true, true, true, 0}},
      {"delay of a list", types("face_verify", {{"remote_delay", {3}}}), {"auto", false, "bubble", true, true, true, 0}},
      {"type settings not a mapping", types("face_verify", "silent"), {"auto", false, "bubble", true, true, true, 0}},
      {"whole table not a mapping", {{"alert_type_settings", {1, 2}}}, {"auto", false, "bubble", true, true, true, 0}},
  };
  for (const auto& c : cases) {
    // Comparing the JSON forms covers the fields together and prints both sides when a case fails.
    EXPECT_EQ(options(c.cfg, "face_verify").to_json(), c.expected.to_json()) << c.name;
  }
}

TEST(AlertOptions, UsesTheConfigurationAsItIsNow) {
  SavedConfigs saved;
  auto host = std::make_shared<FakeHost>(Json{{"receiver_mode", "anchor"}});
  AnchorFeatures features(host);
  EXPECT_TRUE(features.alert_options("auth").remote);
  // Changes only "auth" after construction. The next call must see it, so options must not be
  // cached, while "violation" still follows the global "auto" filled in at construction.
  host->cfg().update([](Json& cfg) { cfg["alert_type_settings"]["auth"]["remote_policy"] = "notice"; });
  EXPECT_FALSE(features.alert_options("auth").remote);
  EXPECT_TRUE(features.alert_options("violation").remote);
}
