// What the settings window stores, without the window.

#include <gtest/gtest.h>

#include "anchor_features/settings_model.h"

using common::Json;

TEST(SettingsModel, StoresInitialTextWhileNothingIsSelected) {
  Json cfg = {{"remote_max_windows", "abc"}, {"remote_policy", "weird"}};
  anchor_features::SettingsChoice choice;
  // Both vectors get one entry per section, in the order of global_sections(). The empty selection
  // stands for a group with no button checked, so the initial text is what store_settings writes:
  // "abc" stays "abc", and the absent display mode becomes "bubble".
  for (const auto& section : anchor_features::global_sections()) {
    choice.global_selected.push_back(std::nullopt);
    choice.global_initial.push_back(anchor_features::radio_initial(cfg, section.key));
  }
  anchor_features::store_settings(cfg, choice);
  EXPECT_EQ(cfg["remote_policy"], "weird");
  EXPECT_EQ(cfg["remote_max_windows"], "abc") << "a limit that is no number is kept, not lost";
  EXPECT_EQ(cfg["alert_display_mode"], "bubble");
  EXPECT_EQ(cfg["alert_type_settings"]["other"]["remote_policy"], "follow");
}
