/*
 * Passes requests on to a module's exported functions, importing the module if it is not yet
 * registered.
 */
#include "main_shell/host.h"

#include "main_shell/modules.h"

namespace main_shell::utils {

void save_config(const common::Json& cfg) {
  // Invalid UTF-8 becomes a replacement character; the default handler would throw.
  std::string text = cfg.dump(-1, ' ', false, common::Json::error_handler_t::replace);
  import_module(kModuleName)->call_guarded(kSaveConfigSymbol, text.c_str());
}

void speak_stop() { import_module(kModuleName)->call_guarded(kSpeakStopSymbol); }

}  // namespace main_shell::utils
