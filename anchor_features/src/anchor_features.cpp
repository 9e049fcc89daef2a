#include "anchor_features/anchor_features.h"

#include <system_error>

#include "common/logging.h"
#include "common/utf8_path.h"
#include "common/process_paths.h"

namespace anchor_features {

using common::Json;

namespace {

bool is_quality(const std::string& lowered) {
  return lowered == "smooth" || lowered == "balance" || lowered == "clear";
}

// A mapping member that can be filled in: anything that is not a mapping is replaced by an
// empty one, since it could not hold settings anyway.
Json& mapping_slot(Json& parent, const std::string& key) {
  Json& slot = parent[key];
  if (!slot.is_object()) slot = Json::object();
  return slot;
}

std::string derived_type_policy(const Json& auto_remote) {
  auto on = switch_value(auto_remote);
  if (!on) return "follow";
  return *on ? "auto" : "notice";
}

}  // namespace

std::filesystem::path marker_path(std::string_view app_dir, const std::filesystem::path& module_file) {
  std::filesystem::path base = app_dir.empty() ? module_file : common::path_from_utf8(app_dir);
  // A trailing separator does not count as a component.
  while (base.has_relative_path() && base.filename().empty()) base = base.parent_path();
  return base.parent_path() / kMarkerFileName;
}

void complete_config(Json& cfg) {
  // 1. Missing defaults; present keys keep their value, even an empty one.
  for (const auto& [key, value] : DEFAULTS.items()) {
    if (!cfg.contains(key)) cfg[key] = value;
  }

  // 2. Quality check.
  if (!is_quality(common::ascii_lower(common::text_or(cfg["remote_quality"], "")))) cfg["remote_quality"] = "clear";

  // 3. One-time change of a stored "balance" to "clear".
  if (common::is_empty(common::member(cfg, "remote_quality_clear_default_v2"))) {
    if (common::ascii_lower(common::text_or(cfg["remote_quality"], "")) == "balance") cfg["remote_quality"] = "clear";
    cfg["remote_quality_clear_default_v2"] = true;
  }

  // 4. The per-type table. No reference into `cfg` is held past this point: inserting a key
  // into a JSON object may move its members.
  mapping_slot(cfg, "alert_type_settings");

  // 5. Global remote policy from the older switches.
  if (common::is_empty(common::member(cfg, "remote_policy"))) {
    // Present since step 1.
    if (!common::truth(common::member(cfg, "auto_remote_on_alert"))) {
      cfg["remote_policy"] = "notice";
    } else {
      cfg["remote_policy"] = common::text_or(common::member(cfg, "remote_connect_mode"), "auto") == "auto" ? "auto" : "notice";
    }
  }

  // 6. Each type's policy from its older `auto_remote`, then the per-type defaults. `types` is
  // only inserted into through `settings` of the current type.
  Json& types = cfg["alert_type_settings"];
  for (const auto& type : ALERT_TYPES) {
    Json& settings = mapping_slot(types, std::string(type.key));
    if (common::is_empty(common::member(settings, "remote_policy"))) {
      settings["remote_policy"] = derived_type_policy(common::member(settings, "auto_remote"));
    }
    for (const auto& [field, value] : TYPE_SETTINGS[std::string(type.key)].items()) {
      if (!settings.contains(field)) settings[field] = value;
    }
  }
}

AnchorFeatures::AnchorFeatures(std::shared_ptr<main_shell::HostApp> app_) : app(std::move(app_)) {
  auto log = common::logger(common::kAnchorLogger);
  auto marker = marker_path(app->APP_DIR(), common::module_file_of(reinterpret_cast<const void*>(&marker_path)));
  std::error_code ec;
  bool marker_present = std::filesystem::exists(marker, ec);
  enabled = marker_present || common::text_of(app->cfg().get("receiver_mode")) == "anchor";
  if (!enabled) return;

  app->cfg().update(complete_config);
  try {
    main_shell::utils::save_config(app->cfg().snapshot());
  } catch (const std::exception& e) {
    log->warn("配置保存失败: {}", e.what());
  }
}

}  // namespace anchor_features
