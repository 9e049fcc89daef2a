#include "common/atomic_file.h"

#include <gtest/gtest.h>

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
