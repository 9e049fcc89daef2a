#include "common/atomic_file.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <system_error>

#include "../../src/file_locks.h"

namespace common {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

void write_file_atomically(const std::filesystem::path& file, std::string_view content) {
  const auto target = detail::resolve_links(file);
  auto file_lock = detail::lock_for_file(target);
  std::lock_guard serialised(*file_lock);

  // A unique temporary name beside the target: process, thread and a per-process counter.
  static std::atomic<unsigned long long> counter{0};
  std::filesystem::path temp = target;
  temp += L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetCurrentThreadId()) + L"-" +
          std::to_wstring(counter.fetch_add(1));
  HANDLE handle = CreateFileW(temp.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    DeleteFileW(temp.wstring().c_str());
    fail("cannot write " + temp.string());
  }
  if (!MoveFileExW(temp.wstring().c_str(), target.wstring().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD saved = GetLastError();
    DeleteFileW(temp.wstring().c_str());
    SetLastError(saved);
    fail("cannot replace " + target.string());
  }
}

}  // namespace common
