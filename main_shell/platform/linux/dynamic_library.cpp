/*
 * Wraps one dlopen handle, closed on destruction or when another library is moved in. A null
 * handle means nothing is loaded, and symbol lookup then gives null.
 */
#include "main_shell/dynamic_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <utility>

namespace main_shell {

DynamicLibrary::DynamicLibrary(const std::filesystem::path& file) {
  // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
  // the module's symbols from satisfying libraries loaded later.
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    throw std::runtime_error(why != nullptr ? why : ("cannot load " + file.string()));
  }
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void* DynamicLibrary::symbol(const char* name) const {
  return handle_ == nullptr ? nullptr : dlsym(handle_, name);
}

std::string DynamicLibrary::file_name(const std::string& base_name) { return base_name + ".so"; }

}  // namespace main_shell
