/*
 * Supplies the fallback settings that complete_config copies into a configuration, and the small
 * readers that interpret alert types and switches. A type is recognised by its key or found from
 * keywords in the message.
 */
#include "anchor_features/alert_types.h"

#include <algorithm>

namespace anchor_features {

namespace {
common::Json make_type_settings() {
  common::Json all = common::Json::object();
  for (const auto& type : ALERT_TYPES) {
    // "follow" and "global" defer to the global settings: switch_value finds no on/off meaning in
    // "global", so the caller's global value applies.
    all[std::string(type.key)] = common::Json{
        {"remote_policy", "follow"}, {"display_mode", "global"}, {"sound", "global"}, {"speak", "global"}, {"remote_delay", 0},
    };
  }
  return all;
}
}  // namespace

const common::Json TYPE_SETTINGS = make_type_settings();

// Copied only where a key is absent. "remote_policy" is left out because complete_config derives
// it: with auto_remote_on_alert true and remote_connect_mode "auto" it becomes "auto".
const common::Json DEFAULTS = {
    {"receiver_mode", "anchor"},
    {"alert_display_mode", "bubble"},
    {"auto_remote_on_alert", true},
    {"remote_connect_mode", "auto"},
    {"remote_quality", "clear"},
    {"remote_duplicate_policy", "once_60s"},
    {"remote_max_windows", 1},
    {"remote_auto_close", "never"},
};

bool is_alert_type(std::string_view key) {
  return std::any_of(ALERT_TYPES.begin(), ALERT_TYPES.end(), [&](const AlertType& t) { return t.key == key; });
}

// Empty means no clear choice, which callers treat as "follow the global value". Text is matched
// exactly, so "ON" gives nothing.
std::optional<bool> switch_value(const common::Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (common::number_equals(value, 1)) return true;
  if (common::number_equals(value, 0)) return false;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "on" || text == "true" || text == "1") return true;
    if (text == "off" || text == "false" || text == "0") return false;
  }
  return std::nullopt;
}

// The first matching rule wins, so the order of the rules matters. The result is empty when none
// matches.
std::string_view classify_message(std::string_view message) {
  for (const auto& rule : CLASSIFICATION_RULES) {
    for (auto keyword : rule.keywords) {
      // An empty keyword is skipped because find would match it in every message.
      if (!keyword.empty() && message.find(keyword) != std::string_view::npos) return rule.key;
    }
  }
  return {};
}

}  // namespace anchor_features
