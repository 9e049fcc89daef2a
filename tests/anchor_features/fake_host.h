/*
 * Gives the feature tests a host and a view of what was saved. UI tasks run at once on the calling
 * thread, so a test sees their effects without pumping a queue. SavedConfigs loads the recording
 * module and resets it on construction, so counts begin again with each instance.
 */
#pragma once
// A host object for the features, with the recording `utils` module on the search path.

#include <mutex>
#include <string>
#include <vector>

#include "common/lenient.h"
#include "main_shell/host.h"
#include "main_shell/modules.h"

class FakeHost : public main_shell::HostApp {
 public:
  explicit FakeHost(common::Json cfg = common::Json::object(), std::string app_dir = "")
      : cfg_(std::move(cfg)), app_dir_(std::move(app_dir)) {}

  std::string APP_DIR() const override { return app_dir_; }
  common::ConfigStore& cfg() override { return cfg_; }
  QWidget* root() override { return nullptr; }
  std::string _alert_message() const override { return alert_message; }
  void _ui_call(common::UiTask task) override { task(); }
  void _show_alert_window(const std::string&, int, const std::string&) override {}
  common::Event& _alert_stop() override { return stop_; }
  void _stop_alarm() override {}

  std::string alert_message;

 private:
  common::ConfigStore cfg_;
  std::string app_dir_;
  common::Event stop_;
};

// The recording `utils` module: what the features saved through it.
class SavedConfigs {
 public:
  explicit SavedConfigs(bool failing = false) {
    // The search path must change before the import, since the import looks `utils` up there.
    main_shell::module_search_path().insert_front_once(RECORDER_DIR);
    module_ = main_shell::import_module("utils");
    module_->function<void (*)(int)>("recorder_reset")(failing ? 1 : 0);
  }
  int count() const { return module_->function<int (*)()>("recorder_saves")(); }
  common::Json last() const {
    auto read = module_->function<std::size_t (*)(char*, std::size_t)>("recorder_last");
    // The call with a null buffer gives the length; the extra byte holds the terminator, which the
    // last resize drops.
    std::string text(read(nullptr, 0) + 1, '\0');
    read(text.data(), text.size());
    text.resize(text.size() - 1);
    return common::Json::parse(text);
  }

 private:
  std::shared_ptr<main_shell::Module> module_;
};
