#include "main_shell/worker.h"

#include <cstring>
#include <iostream>

#include "main_shell/launcher.h"
#include "main_shell/modules.h"

namespace main_shell {

std::optional<int> run_worker_if_requested(int argc, const char* const* argv) {
  if (argc < 2 || std::strcmp(argv[1], kWorkerMarker) != 0) return std::nullopt;
  if (argc < 4) {
    std::cerr << "worker: expected " << kWorkerMarker << " <module> <task> [args...]" << std::endl;
    return 2;
  }
  try {
    module_search_path().insert_front_once(_app_dir());
    auto module = import_module(argv[2]);
    auto task = module->function<abi::WorkerEntry>(argv[3]);
    // The task is module code behind a C boundary: it reports failures by its status, and
    // anything thrown through it anyway is caught below.
    return task(argc - 4, argv + 4);
  } catch (const std::exception& e) {
    std::cerr << "worker " << argv[2] << "." << argv[3] << " failed: " << e.what() << std::endl;
    return 1;
  }
}

WorkerProcess::WorkerProcess(WorkerProcess&& other) noexcept : handle_(other.handle_) { other.handle_ = 0; }

WorkerProcess& WorkerProcess::operator=(WorkerProcess&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = 0;
  }
  return *this;
}

WorkerProcess::~WorkerProcess() { release(); }

}  // namespace main_shell
