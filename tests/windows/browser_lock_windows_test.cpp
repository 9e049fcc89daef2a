// Browser start and the push server's data-directory lock on Windows.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "browser.h"
#include "common/utf8_path.h"
#include "data_lock.h"
#include "test_support.h"

namespace fs = std::filesystem;

// A URL no handler takes: the browser service says no browser took it, as documented, while
// the shell call reports the failure.
TEST(WindowsBrowser, UrlNoHandlerTakesIsRefusedNotThrown) {
  const std::string url = "receiver-test-no-handler:直播/x";
  bool opened = true;
  EXPECT_NO_THROW(opened = anchor_features::browser::open(url, true));
  EXPECT_FALSE(opened);
  EXPECT_THROW(anchor_features::browser::shell_open(url), std::runtime_error);
}

// A program in a folder named in Chinese gets its arguments intact: here the command
// interpreter copying a file named by its argument to another.
TEST(WindowsBrowser, StartsAProgramWithItsArguments) {
  test_support::TempDir temp;
  const fs::path dir = temp.path() / common::path_from_utf8("浏览器 目录");
  fs::create_directories(dir);
  const fs::path from = dir / common::path_from_utf8("页面 1.txt");
  const fs::path to = dir / common::path_from_utf8("副本.txt");
  test_support::write_file(from, "内容");
  wchar_t system_dir[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system_dir, MAX_PATH), 0u);
  const fs::path cmd = fs::path(system_dir) / L"cmd.exe";
  anchor_features::browser::start_program(
      cmd, {"/c", "copy", common::path_to_utf8(from), common::path_to_utf8(to)});
  for (int i = 0; i < 100 && !fs::exists(to); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(test_support::read_file(to), "内容");

  EXPECT_THROW(anchor_features::browser::start_program(dir / "missing.exe", {}), std::runtime_error);
}

// One holder at a time; the lock goes with its holder; the refusal names the folder.
TEST(WindowsDataLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  test_support::TempDir temp;
  const fs::path dir = temp.path() / common::path_from_utf8("数据 目录");
  fs::create_directories(dir);
  auto first = std::make_unique<push_server::DataDirLock>(dir);
  try {
    push_server::DataDirLock second(dir);
    FAIL() << "a second holder locked the folder";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(common::path_to_utf8(dir)), std::string::npos) << e.what();
  }
  first.reset();
  EXPECT_NO_THROW(push_server::DataDirLock again(dir));
}
