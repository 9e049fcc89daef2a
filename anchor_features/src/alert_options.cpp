/*
 * Works out how one alert is to be presented, from its type key and a snapshot of the
 * configuration. The key is settled first, then each option is taken from that type's settings,
 * falling back to the global value where the type makes no valid choice. on_alert asks for the
 * result before it records or shows anything, and the silent flag makes it stop there.
 */
#include <algorithm>

#include "anchor_features/anchor_features.h"

namespace anchor_features {

using common::Json;

namespace {

// "follow" is not accepted here, so a global policy of "follow" ends up as "auto".
bool is_policy(const std::string& policy) { return policy == "auto" || policy == "notice" || policy == "silent"; }

// A per-type on/off choice: "global", a missing field or any unknown value follows the
// global switch.
bool choice(const Json& settings, std::string_view field, bool global_value) {
  return switch_value(common::member(settings, field)).value_or(global_value);
}

// A missing key counts as on; a present one is judged by its truth value.
bool global_switch(const Json& cfg, std::string_view key) {
  return !cfg.contains(key) || common::truth(common::member(cfg, key));
}

}  // namespace

Json AlertOptions::to_json() const {
  return Json{{"remote_policy", remote_policy}, {"silent", silent},       {"display_mode", display_mode},
              {"remote", remote},               {"sound", sound},         {"speak", speak},
              {"remote_delay", remote_delay}};
}

AlertOptions AnchorFeatures::alert_options(const Json& alert_key) const {
  std::string key = common::text_or(alert_key, "");
  // Without a known type key, the host's current alert text decides; a text that matches no rule
  // falls to the catch-all type.
  if (!is_alert_type(key)) key = std::string(classify_message(app->_alert_message()));
  if (!is_alert_type(key)) key = std::string(kOtherType);

  // Must outlive `settings` and `delay_value`, which refer into it.
  const Json cfg = app->cfg().snapshot();
  const Json& settings = common::mapping_member(common::mapping_member(cfg, "alert_type_settings"), key);

  std::string global_policy = common::text_or(common::member(cfg, "remote_policy"), "auto");
  if (!is_policy(global_policy)) global_policy = "auto";
  std::string policy = common::text_or(common::member(settings, "remote_policy"), "follow");
  if (policy == "follow") policy = global_policy;
  // With a global "notice", both "follow" and an unknown word in the type's settings give
  // "notice".
  if (!is_policy(policy)) policy = global_policy;

  bool sound = choice(settings, "sound", global_switch(cfg, "alert_sound"));
  bool speak = choice(settings, "speak", global_switch(cfg, "speak_alert"));

  std::string display_mode = common::text_or(common::member(settings, "display_mode"), "global");
  if (display_mode == "global") display_mode = common::text_or(common::member(cfg, "alert_display_mode"), "bubble");

  const Json& delay_value = common::member(settings, "remote_delay");
  // Text that is no number gives 0, and -5 is raised to 0, so the opening starts at once.
  std::int64_t delay = common::is_empty(delay_value) ? 0 : common::to_whole_number(delay_value).value_or(0);
  delay = std::max<std::int64_t>(delay, 0);

  if (policy == "silent") return AlertOptions{"silent", true, "none", false, false, false, delay};
  // Only "auto" opens the remote view by itself; "notice" still shows the alert with its sound and
  // speech choices.
  return AlertOptions{policy, false, display_mode, policy == "auto", sound, speak, delay};
}

}  // namespace anchor_features
