// A `utils` module that records what it is asked to save instead of writing a file.

#include <mutex>
#include <stdexcept>
#include <string>

#include "main_shell/module_abi.h"

namespace {
std::mutex mutex;
std::string last_saved;
int saves = 0;
bool failing = false;
}  // namespace

MAIN_SHELL_EXPORT int save_config(const char* cfg_json, char* error, std::size_t error_size) {
  return main_shell::abi::guarded(error, error_size, [cfg_json] {
    std::lock_guard lock(mutex);
    if (failing) throw std::runtime_error("disk full");
    last_saved = cfg_json;
    ++saves;
  });
}

MAIN_SHELL_EXPORT int speak_stop(char* error, std::size_t error_size) {
  return main_shell::abi::guarded(error, error_size, [] {});
}

MAIN_SHELL_EXPORT void recorder_reset(int fail) {
  std::lock_guard lock(mutex);
  last_saved.clear();
  saves = 0;
  failing = fail != 0;
}

MAIN_SHELL_EXPORT int recorder_saves() {
  std::lock_guard lock(mutex);
  return saves;
}

// Copies the last saved text into `out`; gives its full length.
MAIN_SHELL_EXPORT std::size_t recorder_last(char* out, std::size_t size) {
  std::lock_guard lock(mutex);
  main_shell::abi::write_error(out, size, last_saved);
  return last_saved.size();
}
