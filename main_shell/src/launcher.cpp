/*
 * Loads the business module from the application directory and calls its main function. A standard
 * exception from either step ends as a trace on standard error and then a dialog, not as an
 * exception to the caller.
 */
#include "main_shell/launcher.h"

#include <cstdio>
#include <iostream>
#include <system_error>
#include <typeinfo>

#include "common/process_paths.h"
#include "common/stack_trace.h"
#include "common/utf8_path.h"


namespace main_shell {
namespace {

void write_trace(const char* stage, const std::filesystem::path& file, const std::string& type,
                 const std::string& text) {
  std::cerr << "Traceback (business module " << kBusinessModule << "):\n"
            << "  stage: " << stage << "\n"
            << "  file: " << common::path_to_utf8(file) << "\n"
            << type << ": " << text << std::endl;
}

}  // namespace

std::string _app_dir() { return common::path_to_utf8(common::executable_path().parent_path()); }

std::shared_ptr<Module> load_business_module(const std::filesystem::path& app_dir) {
  // Done before loading, because the module's initialisation may already import others from this
  // directory.
  module_search_path().insert_front_once(common::path_to_utf8(app_dir));
  auto file = app_dir / DynamicLibrary::file_name(kBusinessModule);
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as missing instead of throwing a
  // filesystem error.
  if (!std::filesystem::exists(file, ec)) throw ModuleError(kMissingModuleText);
  return load_module(kBusinessModule, file);
}

std::shared_ptr<Module> _load_receiver() { return load_business_module(common::path_from_utf8(_app_dir())); }

void run_business_module(const std::filesystem::path& app_dir, const ErrorDialog& dialog) {
  // Moved on just before the call, so the trace tells a failed load from a failed main.
  const char* stage = "load";
  try {
    auto module = load_business_module(app_dir);
    stage = "main";
    module->call_guarded(abi::kMainSymbol);
    return;
  } catch (const std::exception& e) {
    // Written before the dialog, which may itself throw.
    write_trace(stage, app_dir / DynamicLibrary::file_name(kBusinessModule), common::type_name_of(e), e.what());
    try {
      dialog(kAppTitle, std::string(kLoadFailedText) + e.what());
    } catch (...) {
      // The trace above is then the only report.
    }
  }
}

}  // namespace main_shell
