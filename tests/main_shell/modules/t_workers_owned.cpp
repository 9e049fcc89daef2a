// Business module that checks how worker handles behave: dropping one never waits, a wait with
// a time-out can end a hung worker, and workers inherit no descriptors beyond the standard three.
// Each finding is left as a mark for the test to read.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "common.h"
#include "main_shell/module_abi.h"
#include "main_shell/worker.h"

using namespace std::chrono;
using main_shell::WorkerProcess;

MAIN_SHELL_MODULE_MAIN([] {
  auto started = steady_clock::now();
  { auto dropped = main_shell::start_worker("t_worker", "sleep_ms", {"5000"}); }
  test_module::mark("drop_ms", std::to_string(duration_cast<milliseconds>(steady_clock::now() - started).count()));

  started = steady_clock::now();
  auto hung = main_shell::start_worker("t_worker", "sleep_ms", {"60000"});
  auto status = hung.wait(milliseconds(200), WorkerProcess::OnTimeout::end_worker);
  test_module::mark("hung_wait", std::string(status ? "ended" : "timed out") + " " +
                                     std::to_string(duration_cast<milliseconds>(steady_clock::now() - started).count()) +
                                     (hung.owns_process() ? " owned" : " released"));

  auto quick = main_shell::start_worker("t_worker", "sleep_ms", {"10"});
  test_module::mark("quick_status", std::to_string(quick.wait(seconds(20)).value_or(-2)));

  // A descriptor opened without close-on-exec, as a library might: the worker must not see it.
  int leaky = ::open((test_module::own_dir() / "leaky.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  auto lister = main_shell::start_worker("t_worker", "list_fds", {(test_module::own_dir() / "fds").string()});
  lister.wait(seconds(20));
  ::close(leaky);
})
