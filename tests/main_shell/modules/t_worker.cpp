// Worker tasks for the launcher tests.

// write_file: writes argv[1] into the file argv[0] and ends with status 7.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "common.h"
#include "common/utf8_path.h"
#include "main_shell/module_abi.h"

MAIN_SHELL_WORKER_TASK(write_file, [](int argc, const char* const* argv) {
  if (argc < 2) return 2;
  std::ofstream(common::path_from_utf8(argv[0])) << argv[1];
  return 7;
})

// fail: throws, which the guard turns into status 1.
MAIN_SHELL_WORKER_TASK(fail, [](int, const char* const*) -> int { throw std::runtime_error("工作任务失败"); })

MAIN_SHELL_MODULE_MAIN([] { test_module::mark("main_ran"); })

// Sleeps argv[0] milliseconds, then ends with status 3.
MAIN_SHELL_WORKER_TASK(sleep_ms, [](int argc, const char* const* argv) {
  if (argc < 1) return 2;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(argv[0])));
  return 3;
})

// Writes the descriptors this process holds above standard error into the file argv[0], one
// per line, each with what it points at.
MAIN_SHELL_WORKER_TASK(list_fds, [](int argc, const char* const* argv) {
  if (argc < 1) return 2;
  std::string out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) continue;
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    // The directory listing's own descriptor is not inherited; skip it.
    if (target.string().find("/proc/") == 0 && target.string().find("/fd") != std::string::npos) continue;
    out += std::to_string(fd) + " " + target.string() + "\n";
  }
  std::ofstream(argv[0]) << out;
  return 0;
})
