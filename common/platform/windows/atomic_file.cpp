#include "common/atomic_file.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <string>
#include <system_error>

namespace common {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

void write_file_atomically(const std::filesystem::path& file, std::string_view content) {
  std::filesystem::path temp = file;
  temp += L".tmp-" + std::to_wstring(GetCurrentProcessId());
  HANDLE handle = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail("cannot create " + temp.string());
  std::size_t written = 0;
  bool ok = true;
  while (ok && written < content.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - written, 1u << 30));
    DWORD n = 0;
    ok = WriteFile(handle, content.data() + written, chunk, &n, nullptr) != 0;
    written += n;
  }
  ok = ok && FlushFileBuffers(handle) != 0;
  CloseHandle(handle);
  if (!ok) {
    DeleteFileW(temp.c_str());
    fail("cannot write " + temp.string());
  }
  if (!MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD saved = GetLastError();
    DeleteFileW(temp.c_str());
    SetLastError(saved);
    fail("cannot replace " + file.string());
  }
}

}  // namespace common
