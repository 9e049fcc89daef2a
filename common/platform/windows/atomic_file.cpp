#include "common/atomic_file.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <system_error>

#include "../../src/file_locks.h"
#include "common/utf8_path.h"

namespace common {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// Renames `temp` over `target`. A reader that holds the target without sharing deletion (most
// programs open files that way) makes the rename fail with a sharing violation or access denied
// for as long as it reads, so those are tried again for up to about two seconds.
bool replace_file(const std::filesystem::path& temp, const std::filesystem::path& target) {
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD error = GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED && error != ERROR_LOCK_VIOLATION) ||
        attempt >= 100) {
      SetLastError(error);
      return false;
    }
    Sleep(20);
  }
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
  if (handle == INVALID_HANDLE_VALUE) fail("cannot create " + path_to_utf8(temp));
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
    fail("cannot write " + path_to_utf8(temp));
  }
  if (!replace_file(temp, target)) {
    DWORD saved = GetLastError();
    DeleteFileW(temp.wstring().c_str());
    SetLastError(saved);
    fail("cannot replace " + path_to_utf8(target));
  }
}

}  // namespace common
