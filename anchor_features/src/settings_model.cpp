/*
 * Holds the option tables for the settings choices, works out which option a stored configuration
 * selects, and writes the user's choices back into it. On the way in, radio_initial turns a global
 * value into text and radio_selected finds the matching option, while option_initial does both
 * steps for one cell of the per-type table. On the way out, store_settings maps option indexes
 * back to values. Positions link everything, so the choice passed in must follow the order of
 * global_sections, ALERT_TYPES and type_columns.
 */
#include "anchor_features/settings_model.h"

namespace anchor_features {

using common::Json;

namespace {

bool is_whole_number_key(std::string_view key) { return key == "remote_max_windows" || key == "remote_delay"; }

// A mapping member that can be written into; a value that is not a mapping is replaced.
Json& mapping_slot(Json& parent, const std::string& key) {
  // Indexing an absent key inserts null, which the next test turns into an empty mapping, so
  // callers need no existence check.
  Json& slot = parent[key];
  if (!slot.is_object()) slot = Json::object();
  return slot;
}

}  // namespace

const std::vector<GlobalSection>& global_sections() {
  static const std::vector<GlobalSection> sections = {
      {"警报显示方式", "alert_display_mode", {{"气泡提醒", "bubble"}, {"全屏提醒", "fullscreen"}}},
      {"默认远程策略",
       "remote_policy",
       {{"自动连接", "auto"}, {"只提醒，不自动连接", "notice"}, {"静默处理：不提醒，也不自动连接", "silent"}}},
      {"远程画面质量", "remote_quality", {{"流畅", "smooth"}, {"均衡", "balance"}, {"清晰", "clear"}}},
      {"重复报警处理", "remote_duplicate_policy", {{"同一电脑 60 秒内只连接一次", "once_60s"}, {"每次都重新连接", "every_time"}}},
      {"最多同时打开远程窗口", "remote_max_windows", {{"1 个", 1}, {"3 个", 3}, {"不限制", 0}}},
      {"远程窗口自动关闭",
       "remote_auto_close",
       {{"不自动关闭", "never"}, {"报警结束后 5 分钟关闭", "after_5m"}, {"处理完成后关闭", "after_done"}}},
  };
  return sections;
}

// In each column the fallback equals the first option's value, so falling back to index 0 gives
// the same result as the fallback.
const std::vector<TypeColumn>& type_columns() {
  static const std::vector<TypeColumn> columns = {
      {"display_mode", "显示方式", {{"跟随全局", "global"}, {"气泡", "bubble"}, {"全屏", "fullscreen"}}, "global"},
      {"remote_policy",
       "远程策略",
       {{"跟随默认", "follow"}, {"自动连接", "auto"}, {"只提醒", "notice"}, {"静默处理", "silent"}},
       "follow"},
      {"sound", "报警声", {{"跟随全局", "global"}, {"开启", "on"}, {"关闭", "off"}}, "global"},
      {"speak", "语音播报", {{"跟随全局", "global"}, {"开启", "on"}, {"关闭", "off"}}, "global"},
      {"remote_delay", "远程延迟", {{"立即", 0}, {"3 秒", 3}, {"5 秒", 5}, {"10 秒", 10}}, 0},
  };
  return columns;
}

std::optional<std::string> radio_initial(const Json& cfg, std::string_view key) {
  const Json& stored = common::member(cfg, key);
  // An empty string counts as missing, so the default applies to it too.
  bool missing = stored.is_null() || (stored.is_string() && stored.get_ref<const std::string&>().empty());
  if (!missing) return common::text_of(stored);
  const Json& fallback = common::member(DEFAULTS, key);
  if (fallback.is_null()) return std::nullopt;
  return common::text_of(fallback);
}

// Matches by text, so numeric options can be compared with the text from radio_initial. A stored
// value outside the options gives no selection.
std::optional<std::size_t> radio_selected(const GlobalSection& section, const std::optional<std::string>& initial) {
  if (!initial) return std::nullopt;
  for (std::size_t i = 0; i < section.options.size(); ++i) {
    if (common::text_of(section.options[i].value) == *initial) return i;
  }
  return std::nullopt;
}

std::size_t option_initial(const Json& cfg, std::string_view type_key, const TypeColumn& column) {
  const Json& types = common::member(cfg, "alert_type_settings");
  const Json& settings = common::member(types, type_key);
  const Json* stored = &column.fallback;
  // The contains test must come first, because indexing a const mapping requires the key to exist.
  if (settings.is_object() && settings.contains(column.field)) stored = &settings[std::string(column.field)];
  const std::string text = common::text_of(*stored);
  for (std::size_t i = 0; i < column.options.size(); ++i) {
    if (common::text_of(column.options[i].value) == text) return i;
  }
  return 0;
}

void store_settings(Json& cfg, const SettingsChoice& choice) {
  const auto& sections = global_sections();
  for (std::size_t s = 0; s < sections.size(); ++s) {
    const auto& section = sections[s];
    const std::string key(section.key);
    auto selected = s < choice.global_selected.size() ? choice.global_selected[s] : std::nullopt;
    if (selected && *selected < section.options.size()) {
      cfg[key] = section.options[*selected].value;
      continue;
    }
    // With nothing selected, the initial text goes back unchanged, which preserves a value the
    // options don't offer. A missing initial becomes an empty string, which radio_initial later
    // reads as missing.
    std::string initial = s < choice.global_initial.size() ? choice.global_initial[s].value_or("") : "";
    if (!is_whole_number_key(section.key)) {
      cfg[key] = initial;
    } else if (auto n = common::to_whole_number(Json(initial))) {
      cfg[key] = *n;
    }
    // A limit that is no whole number is left as it is stored rather than lost.
  }

  Json& types = mapping_slot(cfg, "alert_type_settings");
  const auto& columns = type_columns();
  for (std::size_t t = 0; t < ALERT_TYPES.size(); ++t) {
    Json& settings = mapping_slot(types, std::string(ALERT_TYPES[t].key));
    for (std::size_t c = 0; c < columns.size(); ++c) {
      // Needs an entry for every alert type and column; only the option index itself is
      // range-checked, with 0 replacing one that is too large.
      std::size_t index = choice.type_selected[t][c];
      if (index >= columns[c].options.size()) index = 0;
      settings[std::string(columns[c].field)] = columns[c].options[index].value;
    }
  }
}

}  // namespace anchor_features
