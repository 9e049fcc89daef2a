#pragma once
// Modules loaded at run time, the process-wide module registry and the module search path.

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "main_shell/dynamic_library.h"
#include "main_shell/module_abi.h"

namespace main_shell {

// A failure to find, load, initialise or run a module; what() is the failure's own text.
class ModuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Module {
 public:
  Module(std::string name, std::filesystem::path file);

  const std::string& name() const { return name_; }
  const std::filesystem::path& file() const { return file_; }

  // The exported symbol, or nullptr (also while the module is not loaded yet).
  void* find_symbol(const char* symbol) const;

  // The exported function `symbol`; throws ModuleError when the module lacks it.
  template <class Fn>
  Fn function(const char* symbol) const {
    void* address = find_symbol(symbol);
    if (address == nullptr) throw ModuleError("module " + name_ + " has no " + symbol);
    return reinterpret_cast<Fn>(address);
  }

  // Calls an exported call of the guarded shape (module_abi.h) with `args` before the error
  // buffer; a failure is rethrown as ModuleError with the module's own text.
  template <class... Args>
  void call_guarded(const char* symbol, Args... args) const {
    using Fn = int (*)(Args..., char*, std::size_t);
    auto fn = function<Fn>(symbol);
    char error[abi::kErrorSize] = {};
    if (fn(args..., error, sizeof error) != 0) throw ModuleError(error[0] != '\0' ? error : "unknown failure");
  }

  // Loads the file (running its static initialisation). Throws ModuleError with the loader's text.
  void load();

 private:
  std::string name_;
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  DynamicLibrary library_;
};

// Ordered directories in which module names are looked up.
class SearchPath {
 public:
  std::vector<std::string> entries() const;
  // Inserts `dir` as the first entry unless that exact text is already an entry; gives
  // whether it was inserted.
  bool insert_front_once(const std::string& dir);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class ModuleRegistry {
 public:
  std::shared_ptr<Module> get(const std::string& name) const;
  void put(const std::string& name, std::shared_ptr<Module> module);
  // Removes the entry for `name` when it is still `module`.
  void remove(const std::string& name, const std::shared_ptr<Module>& module);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Module>> modules_;
};

// The process-wide search path and registry, shared by the launcher and every module.
SearchPath& module_search_path();
ModuleRegistry& module_registry();

// Creates the module object `name` for `file`, enters it in the registry before anything of it
// runs, loads it and runs its `module_init`. Code running during the initialisation that asks
// for `name` gets this same object. When loading or initialisation fails, the entry is removed
// again and the failure is thrown.
std::shared_ptr<Module> load_module(const std::string& name, const std::filesystem::path& file);

// The registered module `name`, else the first `name` module file along the search path,
// loaded. Throws ModuleError when there is none or it fails to load.
std::shared_ptr<Module> import_module(const std::string& name);

}  // namespace main_shell
