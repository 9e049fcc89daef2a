// Windows promises of `common` and the module loader that Linux cannot show.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/atomic_file.h"
#include "common/json_read.h"
#include "common/logging.h"
#include "common/stack_trace.h"
#include "common/utf8_path.h"
#include "main_shell/dynamic_library.h"
#include "log_capture.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

}  // namespace

TEST(WindowsPaths, Utf8TextAndPathsRoundTrip) {
  // The narrow literal holds UTF-8 bytes. Building an fs::path straight from a narrow string on
  // Windows would decode them by the active code page, so the wide text is compared first and the
  // way back second.
  const std::string text = "C:\\安装 目录\\app 直播\\receiver.dll";
  const fs::path path = common::path_from_utf8(text);
  EXPECT_EQ(path.wstring(), L"C:\\安装 目录\\app 直播\\receiver.dll");
  EXPECT_EQ(common::path_to_utf8(path), text);
}

TEST(WindowsLogging, LogFileOpensInAFolderNamedOutsideTheCodePage) {
  test_support::TempDir temp;
  const fs::path dir = temp.path() / common::path_from_utf8("日志 直播");
  common::init_logging(dir, "receiver.log");
  common::logger("windows_test")->warn("写入日志");
  // The file is read back below while the logger is still open, so the line has to be flushed to
  // it first.
  common::flush_logs();
  const fs::path file = dir / "receiver.log";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_NE(test_support::read_file(file).find("写入日志"), std::string::npos);
  // Let the folder go with the test.
  common::init_logging(fs::temp_directory_path(), "receiver-windows-tests.log");
}

// A reader that holds the file the usual way (sharing reads and writes, not deletion) only
// delays the replacement.
TEST(WindowsAtomicFile, ReplaceWaitsOutAReaderHoldingTheFile) {
  test_support::TempDir temp;
  const fs::path file = temp / "config.json";
  test_support::write_file(file, "old");
  HANDLE reader = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // Closes the handle about 300 ms later, normally while the write below is already under way, so
  // the write succeeds only if it outlasts that hold.
  std::thread release([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CloseHandle(reader);
  });
  // EXPECT, not ASSERT: returning from the test here would destroy a thread still joinable, which
  // ends the whole program.
  EXPECT_NO_THROW(common::write_file_atomically(file, "new"));
  release.join();
  EXPECT_EQ(test_support::read_file(file), "new");
}

TEST(WindowsLoader, LoadFailureNamesTheFile) {
  test_support::TempDir temp;
  const fs::path file = temp.path() / common::path_from_utf8("模块.dll");
  test_support::write_file(file, "this is not a library");
  try {
    main_shell::DynamicLibrary library(file);
    FAIL() << "a text file loaded as a library";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    // rfind from position 0 matches only at the start, so the message must begin with the full
    // path in UTF-8.
    EXPECT_EQ(text.rfind(common::path_to_utf8(file) + ": ", 0), 0u) << text;
    // Windows' own text for a bad image has a %1 placeholder for the file name; it must not reach
    // the reader unfilled.
    EXPECT_EQ(text.find("%1"), std::string::npos) << text;
    // The 2 is the length of ": ", so anything longer means some system text follows the path.
    EXPECT_GT(text.size(), common::path_to_utf8(file).size() + 2) << "no system message: " << text;
  }
}

TEST(WindowsDiagnostics, ExceptionTypesAreReadable) {
  // typeid names differ by compiler (MSVC puts "class " in front), hence the check for the bare
  // qualified name.
  EXPECT_EQ(common::type_name_of(std::runtime_error("x")), "std::runtime_error");
  EXPECT_EQ(common::type_name_of(common::JsonReadError("x")), "common::JsonReadError");
}

// A logger registered from this program is the one the library's own code logs to.
TEST(WindowsLogging, OneLoggerRegistryForTheProgramAndItsLibraries) {
  auto keep = std::make_shared<CaptureSink>();
  common::register_logger(std::make_shared<spdlog::logger>("windows_capture", keep));
  try {
    throw std::runtime_error("失败了");
  } catch (...) {
    // Called inside the handler, since the exception is current only there.
    common::log_current_exception("windows_capture", "probe");
  }
  EXPECT_NE(keep->text().find("probe failed: std::runtime_error: 失败了"), std::string::npos) << keep->text();
}
