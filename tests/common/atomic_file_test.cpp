#include "common/atomic_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "test_support.h"

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

// A file's access list as the tests read it: the allowed entries' holders (as SID strings)
// and rights in order, whether any entry denies, whether it inherits from its folder.
namespace windows_access {

struct Access {
  std::vector<std::string> allowed;
  std::vector<DWORD> masks;
  bool any_denied = false;
  bool is_protected = false;

  // Each holder's rights.
  std::map<std::string, DWORD> rights() const {
    std::map<std::string, DWORD> out;
    for (std::size_t i = 0; i < allowed.size(); ++i) out[allowed[i]] |= masks[i];
    return out;
  }
};

inline bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline std::string sid_text(PSID sid) {
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "?";
  std::string out = text;
  LocalFree(text);
  return out;
}

inline std::string current_user() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  return sid_text(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

inline Access of(const std::filesystem::path& file) {
  Access out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS) {
    ADD_FAILURE() << "cannot read the access list";
    return out;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      out.allowed.push_back(sid_text(&allowed->SidStart));
      out.masks.push_back(allowed->Mask);
    } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
      out.any_denied = true;
    }
  }
  LocalFree(sd);
  return out;
}

// Adds read access for everyone to the file's own entries.
inline void grant_everyone_read(const std::filesystem::path& file) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPLICIT_ACCESSW everyone{};
  everyone.grfAccessPermissions = GENERIC_READ;
  everyone.grfAccessMode = GRANT_ACCESS;
  everyone.grfInheritance = NO_INHERITANCE;
  unsigned char world[SECURITY_MAX_SID_SIZE];
  DWORD world_size = sizeof world;
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, world, &world_size));
  everyone.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  everyone.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  everyone.Trustee.ptstrName = reinterpret_cast<LPWSTR>(world);
  PACL updated = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &everyone, dacl, &updated), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(file.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, updated, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(updated);
  LocalFree(sd);
}

}  // namespace windows_access
#endif

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporary) {
  test_support::TempDir dir;
  auto file = dir / "config.json";
  test_support::write_file(file, "old content that is longer");
  common::write_file_atomically(file, "新");
  EXPECT_EQ(test_support::read_file(file), "新");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicFile, FailureLeavesTheOldFile) {
  test_support::TempDir dir;
  auto file = dir / "config.json";
  test_support::write_file(file, "old");
  // The target is replaced by a directory of the same name: rename must fail.
  std::filesystem::create_directories(dir / "blocked");
  test_support::write_file(dir / "blocked" / "inside", "x");
  EXPECT_THROW(common::write_file_atomically(dir / "blocked", "new"), std::system_error);
  EXPECT_THROW(common::write_file_atomically(dir / "missing" / "config.json", "new"), std::system_error);
  EXPECT_EQ(test_support::read_file(file), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(AtomicFile, ConcurrentSavesNeverTearTheFile) {
  test_support::TempDir dir;
  auto file = dir / "config.json";
  constexpr int kThreads = 6, kSaves = 60;
  std::vector<std::string> documents;
  for (int t = 0; t < kThreads; ++t) documents.push_back("{\"writer\": " + std::to_string(t) + ", \"pad\": \"" + std::string(4096 * (t + 1), 'x') + "\"}");
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto text = test_support::read_file(file);
      if (!text.empty() && std::find(documents.begin(), documents.end(), text) == documents.end()) ++torn;
#ifdef _WIN32
      // This reader does not share deletion, so while it holds the file a replace waits; one that
      // never let go would hold every writer at its retry bound (and take a minute under wine).
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
#endif
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kSaves; ++i) {
        try {
          common::write_file_atomically(file, documents[t]);
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_NE(std::find(documents.begin(), documents.end(), test_support::read_file(file)), documents.end());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "temporary files left behind";
}

// A new file is private to its owner, a replaced one keeps who may use it, and a link's
// target is replaced (POSIX: mode bits; Windows: access lists).
TEST(AtomicFile, KeepsTheModeAndReplacesWhatALinkPointsAt) {
  namespace fs = std::filesystem;
  test_support::TempDir dir;
  auto fresh = dir / "fresh.json";
  common::write_file_atomically(fresh, "{}");
  auto shared = dir / "shared.json";
  test_support::write_file(shared, "old");
#ifdef _WIN32
  // The new file: an access list of its own (nothing inherited from the folder) with full
  // access for this user and the system account and no one else.
  // (wine keeps a file's access list as its Unix mode bits: in an order of its own and without
  // the flag that stops inheritance, which it cannot show.)
  const auto fresh_access = windows_access::of(fresh);
  if (!windows_access::under_wine()) {
    EXPECT_TRUE(fresh_access.is_protected);
  }
  EXPECT_EQ(fresh_access.rights(), (std::map<std::string, DWORD>{{windows_access::current_user(), FILE_ALL_ACCESS},
                                                                 {"S-1-5-18", FILE_ALL_ACCESS}}));
  EXPECT_FALSE(fresh_access.any_denied);

  // A file others may read keeps that after a replace.
  windows_access::grant_everyone_read(shared);
  const auto before = windows_access::of(shared);
  ASSERT_NE(std::find(before.allowed.begin(), before.allowed.end(), "S-1-1-0"), before.allowed.end());
  common::write_file_atomically(shared, "new");
  const auto after = windows_access::of(shared);
  EXPECT_EQ(after.rights(), before.rights());
  EXPECT_EQ(after.is_protected, before.is_protected);
  EXPECT_EQ(test_support::read_file(shared), "new");
  // Creating symbolic links needs a privilege the tests do not have on Windows.
#else
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  common::write_file_atomically(shared, "new");
  EXPECT_EQ(fs::status(shared).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  fs::create_directories(dir / "real");
  test_support::write_file(dir / "real" / "config.json", "old");
  fs::create_symlink("real/config.json", dir / "link.json");
  common::write_file_atomically(dir / "link.json", "through the link");
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(test_support::read_file(dir / "real" / "config.json"), "through the link");
#endif
}
