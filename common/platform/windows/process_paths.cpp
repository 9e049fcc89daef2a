/*
 * Both lookups end in asking for a module's file name: a null handle means the running program, an
 * address is first turned into the module containing it. An empty path means failure.
 */
#include "common/process_paths.h"

#include <windows.h>

#include <string>

namespace common {
namespace {

std::filesystem::path file_name_of(HMODULE module) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A length equal to the buffer size means the name was cut, so the buffer doubles, from 260 to
    // 520 and on.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::filesystem::path executable_path() { return file_name_of(nullptr); }

std::filesystem::path module_file_of(const void* address) {
  HMODULE module = nullptr;
  // The reference count stays unchanged, so there is no handle to free.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module)) {
    return {};
  }
  return file_name_of(module);
}

}  // namespace common
