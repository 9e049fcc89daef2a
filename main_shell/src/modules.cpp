#include "main_shell/modules.h"

#include "common/utf8_path.h"

#include <algorithm>
#include <system_error>

namespace main_shell {
namespace {

// Imports and loads run one at a time; the lock is re-entrant because an initialisation may
// import further modules.
std::recursive_mutex& import_mutex() {
  static auto* m = new std::recursive_mutex();
  return *m;
}

bool is_module_name(const std::string& name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

Module::Module(std::string name, std::filesystem::path file) : name_(std::move(name)), file_(std::move(file)) {}

void* Module::find_symbol(const char* symbol) const {
  std::lock_guard lock(mutex_);
  return library_.symbol(symbol);
}

void Module::load() {
  // Opened outside the lock: static initialisation may already look symbols up.
  DynamicLibrary opened;
  try {
    opened = DynamicLibrary(file_);
  } catch (const std::exception& e) {
    throw ModuleError(e.what());
  }
  std::lock_guard lock(mutex_);
  library_ = std::move(opened);
}

std::vector<std::string> SearchPath::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

bool SearchPath::insert_front_once(const std::string& dir) {
  std::lock_guard lock(mutex_);
  if (std::find(entries_.begin(), entries_.end(), dir) != entries_.end()) return false;
  entries_.insert(entries_.begin(), dir);
  return true;
}

std::shared_ptr<Module> ModuleRegistry::get(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = modules_.find(name);
  return it == modules_.end() ? nullptr : it->second;
}

void ModuleRegistry::put(const std::string& name, std::shared_ptr<Module> module) {
  std::lock_guard lock(mutex_);
  modules_[name] = std::move(module);
}

void ModuleRegistry::remove(const std::string& name, const std::shared_ptr<Module>& module) {
  std::lock_guard lock(mutex_);
  auto it = modules_.find(name);
  if (it != modules_.end() && it->second == module) modules_.erase(it);
}

// Both live until the process ends: modules are never unloaded, whatever runs at exit.
SearchPath& module_search_path() {
  static auto* path = new SearchPath();
  return *path;
}

ModuleRegistry& module_registry() {
  static auto* registry = new ModuleRegistry();
  return *registry;
}

std::shared_ptr<Module> load_module(const std::string& name, const std::filesystem::path& file) {
  std::lock_guard lock(import_mutex());
  auto module = std::make_shared<Module>(name, file);
  // Registered before anything of it runs, so an initialisation that imports its own name
  // gets this record; a module that fails to load or initialise is taken out again, so a
  // later import tries afresh.
  module_registry().put(name, module);
  try {
    module->load();
    if (module->find_symbol(abi::kInitSymbol) != nullptr) module->call_guarded(abi::kInitSymbol);
  } catch (...) {
    module_registry().remove(name, module);
    throw;
  }
  return module;
}

std::shared_ptr<Module> import_module(const std::string& name) {
  std::lock_guard lock(import_mutex());
  if (auto known = module_registry().get(name)) return known;
  if (!is_module_name(name)) throw ModuleError("not a module name: " + name);
  for (const auto& dir : module_search_path().entries()) {
    auto file = common::path_from_utf8(dir) / DynamicLibrary::file_name(name);
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) return load_module(name, file);
  }
  throw ModuleError("no module named " + name + " on the module search path");
}

}  // namespace main_shell
