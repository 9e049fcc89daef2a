#include "common/atomic_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "test_support.h"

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

TEST(AtomicFile, KeepsTheModeAndReplacesWhatALinkPointsAt) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX mode bits and symbolic links; on Windows the new file takes the folder's inherited access "
                  "rights and creating links needs a privilege the tests do not have";
#else
  namespace fs = std::filesystem;
  test_support::TempDir dir;
  auto fresh = dir / "fresh.json";
  common::write_file_atomically(fresh, "{}");
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto shared = dir / "shared.json";
  test_support::write_file(shared, "old");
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
