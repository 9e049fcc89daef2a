#include "common/background.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "common/logging.h"
#include "process_end.h"

namespace common {
namespace {

class BackgroundWork {
 public:
  static BackgroundWork& instance() {
    // Never destroyed: threads that outlive `stop` (only after its bound ran out) may still
    // finish against it while the process ends.
    static auto* work = new BackgroundWork();
    return *work;
  }

  bool submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopped_.load()) return false;
    reap_locked();
    auto& worker = workers_.emplace_back();
    try {
      start_locked(worker, std::move(task));
    } catch (...) {
      workers_.pop_back();  // no thread to be had: the task is not taken
      throw;
    }
    return true;
  }

  bool stop(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    stopped_.store(true);
    bool all = done_.wait_for(lock, bound, [this] {
      for (const auto& w : workers_) {
        if (!w.done) return false;
      }
      return true;
    });
    reap_locked();
    // Whatever did not end in time is let go; it only touches what it owns and this object.
    for (auto& w : workers_) {
      if (w.thread.joinable()) w.thread.detach();
    }
    return all;
  }

  bool stopped() const noexcept { return stopped_.load(); }

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };

  // Under `mutex_`. The thread marks its worker done under the same lock, so it cannot do so
  // before `submit` has finished with the worker.
  void start_locked(Worker& worker, std::function<void()> task) {
    worker.thread = std::thread([this, &worker, task = std::move(task)]() mutable {
      try {
        task();
      } catch (...) {
        log_current_exception("background", "background task");
      }
      task = nullptr;  // what the task captured goes before the task counts as done
      std::lock_guard done_lock(mutex_);
      worker.done = true;
      done_.notify_all();
    });
  }

  void reap_locked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done) {
        // The thread has nothing left to do but return, so joining is immediate.
        if (it->thread.joinable()) it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable done_;
  std::atomic<bool> stopped_{false};
  std::list<Worker> workers_;  // std::list: a worker's address stays put while others come and go
};

// Stops and joins background work when the process ends without the host having done so
// (tools, tests): created after the logging registry, so it runs before that goes away. Not
// where the process has already ended the threads (Windows): there is nothing left to wait
// for, and a lock a task held when it was ended would never be released.
struct StopAtExit {
  StopAtExit() { logger("background"); }
  ~StopAtExit() {
    if (!detail::other_threads_ended()) BackgroundWork::instance().stop(std::chrono::seconds(2));
  }
};

}  // namespace

void detail::stop_background_at_exit() { static StopAtExit stop_at_exit; }

bool run_background(std::function<void()> task) {
  detail::stop_background_at_exit();
  return BackgroundWork::instance().submit(std::move(task));
}

bool stop_background_work(std::chrono::milliseconds bound) { return BackgroundWork::instance().stop(bound); }

bool background_stopped() noexcept { return BackgroundWork::instance().stopped(); }

}  // namespace common
