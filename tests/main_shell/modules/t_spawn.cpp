// Business module that hands work to a worker process and waits for it.

#include <stdexcept>

#include "common.h"
#include "common/utf8_path.h"
#include "main_shell/module_abi.h"
#include "main_shell/worker.h"

MAIN_SHELL_MODULE_MAIN([] {
  auto target = common::path_to_utf8(test_module::own_dir() / "from_worker");
  auto status = main_shell::start_worker("t_worker", "write_file", {target, "工作进程"})
                    .wait(std::chrono::seconds(20), main_shell::WorkerProcess::OnTimeout::end_worker);
  if (status != 7) throw std::runtime_error("worker ended with " + std::to_string(status.value_or(-2)));
  test_module::mark("main_ran");
})
