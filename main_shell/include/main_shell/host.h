#pragma once
// What the business module offers the features, and what they may call in it.
//
// The business module `receiver` exports its entry `main` (see module_abi.h), owns the UI root,
// the configuration and every feature object, and passes itself to the features as the host
// object `app`. Its module `utils`, found through the module search path, persists the
// configuration and stops speech.

#include <string>

#include "common/config_store.h"
#include "common/event.h"
#include "common/lenient.h"
#include "common/ui_call.h"

class QWidget;

namespace main_shell {

class HostApp {
 public:
  virtual ~HostApp() = default;

  // Path of the application directory; empty when the host has none. Read once by the features.
  virtual std::string APP_DIR() const = 0;

  // The configuration, shared by the UI thread and background threads.
  virtual common::ConfigStore& cfg() = 0;

  // The UI root window: parent of the features' windows and dialogs.
  virtual QWidget* root() = 0;

  // Text of the alert being handled; empty when there is none. Set before `on_alert`.
  virtual std::string _alert_message() const = 0;

  // Queues `task` for the UI thread and returns at once, from any thread, also from the UI
  // thread itself and under the features' locks.
  virtual void _ui_call(common::UiTask task) = 0;

  // Shows the host's full-screen alert; called on the UI thread.
  virtual void _show_alert_window(const std::string& machine, int countdown, const std::string& message) = 0;

  // Setting this event ends the host's alarm.
  virtual common::Event& _alert_stop() = 0;

  // Stops the alarm sound.
  virtual void _stop_alarm() = 0;
};

// The `utils` module of the business code. Its exports, in the guarded shape of module_abi.h:
//   int save_config(const char* cfg_json, char* error, size_t error_size)
//   int speak_stop(char* error, size_t error_size)
namespace utils {

inline constexpr const char* kModuleName = "utils";
inline constexpr const char* kSaveConfigSymbol = "save_config";
inline constexpr const char* kSpeakStopSymbol = "speak_stop";

// Persists the whole configuration through `utils`. Throws ModuleError when the module is
// missing or the save fails.
void save_config(const common::Json& cfg);

// Stops spoken output through `utils`. Throws ModuleError on failure.
void speak_stop();

}  // namespace utils
}  // namespace main_shell
