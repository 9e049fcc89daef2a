#include "common/atomic_file.h"

#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "../../src/file_locks.h"
#include "common/utf8_path.h"

namespace common {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

struct LocalDeleter {
  void operator()(void* p) const { LocalFree(p); }
};

// The access list of a new file, private to its owner as a POSIX file of mode 0600: full access
// for the user this process runs as and for the system account, nothing inherited from the
// folder (which may grant its readers access to what it holds).
class PrivateAccess {
 public:
  PrivateAccess() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) fail("cannot read this process's user");
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool ok = GetTokenInformation(token, TokenUser, user_.data(), size, &size) != 0;
    CloseHandle(token);
    if (!ok) fail("cannot read this process's user");
    PSID user = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    DWORD system_size = SECURITY_MAX_SID_SIZE;
    system_.resize(system_size);
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_.data(), &system_size)) fail("cannot name the system account");

    const DWORD acl_size = sizeof(ACL) + 2 * sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user) + system_size;
    acl_.resize(acl_size);
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!InitializeAcl(acl, acl_size, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, system_.data()) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      fail("cannot build a private access list");
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  PrivateAccess(const PrivateAccess&) = delete;
  PrivateAccess& operator=(const PrivateAccess&) = delete;

  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<unsigned char> user_, system_, acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Gives `temp` the access list `target` has now (its own entries and those it inherits from
// the folder, which is the temporary file's folder too), so that replacing a file keeps who may
// use it. False when the target does not exist.
bool copy_access(const std::filesystem::path& target, HANDLE temp) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD error = GetNamedSecurityInfoW(target.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                            &dacl, nullptr, &raw);
  std::unique_ptr<void, LocalDeleter> descriptor(raw);
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    fail("cannot read the access list of " + path_to_utf8(target));
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(raw, &control, &revision);
  const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0
                                                                     ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                     : UNPROTECTED_DACL_SECURITY_INFORMATION);
  const DWORD set = SetSecurityInfo(temp, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
  if (set != ERROR_SUCCESS) {
    SetLastError(set);
    fail("cannot set the access list of a temporary file for " + path_to_utf8(target));
  }
  return true;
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

// "NAME.tmp-PROCESS-THREAD-COUNT", as `write_file_atomically` names its temporary files.
bool is_temporary_file_name(const std::wstring& name) {
  const auto mark = name.rfind(L".tmp-");
  if (mark == std::wstring::npos || mark == 0) return false;
  int numbers = 0;
  bool digit_seen = false;
  for (std::size_t i = mark + 5; i < name.size(); ++i) {
    if (name[i] >= L'0' && name[i] <= L'9') {
      digit_seen = true;
    } else if (name[i] == L'-' && digit_seen) {
      ++numbers;
      digit_seen = false;
    } else {
      return false;
    }
  }
  return digit_seen && numbers == 2;
}

}  // namespace

bool detail::is_temporary_name(const std::filesystem::path& name) { return is_temporary_file_name(name.wstring()); }

void write_file_atomically(const std::filesystem::path& file, std::string_view content) {
  const auto target = detail::resolve_links(file);
  auto file_lock = detail::lock_for_file(target);
  std::lock_guard serialised(*file_lock);

  // A unique temporary name beside the target: process, thread and a per-process counter.
  static std::atomic<unsigned long long> counter{0};
  std::filesystem::path temp = target;
  temp += L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetCurrentThreadId()) + L"-" +
          std::to_wstring(counter.fetch_add(1));
  // A new file is private to its owner; a replaced one keeps its access list. (Built once: the
  // process's user does not change; only read from then on.)
  static PrivateAccess private_access;
  HANDLE handle = CreateFileW(temp.wstring().c_str(), GENERIC_WRITE | READ_CONTROL | WRITE_DAC, 0,
                              private_access.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail("cannot create " + path_to_utf8(temp));
  try {
    copy_access(target, handle);
  } catch (...) {
    CloseHandle(handle);
    DeleteFileW(temp.wstring().c_str());
    throw;
  }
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
