/*
 * Finds the running program through the /proc/self/exe link and the module holding an address
 * through the dynamic linker; an empty path means it was not found.
 */
#include "common/process_paths.h"

#include <dlfcn.h>

#include <system_error>

namespace common {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::filesystem::path module_file_of(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code ec;
  auto path = std::filesystem::absolute(info.dli_fname, ec);
  return ec ? std::filesystem::path(info.dli_fname) : path;
}

}  // namespace common
