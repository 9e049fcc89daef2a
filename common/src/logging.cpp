#include "common/logging.h"

#include "common/stack_trace.h"
#include "common/utf8_path.h"
#include "process_end.h"

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <vector>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace common {
namespace {

// All loggers share one distributing sink, so adding a file later reaches every logger.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
  static auto sink = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    // The debug lines always reach the log file; RECEIVER_CONSOLE_LOG=debug shows them here too.
    const char* wanted = std::getenv("RECEIVER_CONSOLE_LOG");
    console->set_level(wanted && std::string_view(wanted) == "debug" ? spdlog::level::debug : spdlog::level::info);
    dist->add_sink(console);
    return dist;
  }();
  return sink;
}

std::mutex& file_sink_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<spdlog::sinks::sink>& current_file_sink() {
  static std::shared_ptr<spdlog::sinks::sink> sink;
  return sink;
}

std::mutex& create_mutex() {
  static std::mutex m;
  return m;
}

// Flushes every logger each second on a thread of its own. Not spdlog's `flush_every`: its
// registry joins that thread from the library's static teardown. On Windows that teardown
// comes after the process has ended the thread, perhaps inside the thread library holding its
// locks, so a process ending without `shutdown_logging` (`exit`, `_Exit`) never ended.
class PeriodicFlush {
 public:
  ~PeriodicFlush() { stop(); }

  // Both under `create_mutex`.
  void start() {
    if (thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = false;
    }
    thread_ = std::thread([this] { loop(); });
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
      lock.unlock();
      flush_logs();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Under `create_mutex`. Made after the registry (with the first logger), so it goes first.
// Where the process has already ended its thread, it is left as it is: stopping it would call
// into the thread library, whose state the ended threads may have left locked.
PeriodicFlush& periodic_flush() {
  struct Owner {
    PeriodicFlush* flush = new PeriodicFlush();
    ~Owner() {
      if (!detail::other_threads_ended()) delete flush;
    }
  };
  static Owner owner;
  return *owner.flush;
}

}  // namespace

void init_logging(const std::filesystem::path& log_dir, const std::string& file_name) {
  std::lock_guard lock(file_sink_mutex());
  auto dist = shared_sink();
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  try {
    // The name through the wide file calls where spdlog takes UTF-16 names (Windows), so a
    // folder outside the ANSI code page is the folder opened.
    const auto file_path = log_dir / path_from_utf8(file_name);
#if defined(SPDLOG_WCHAR_FILENAMES)
    const spdlog::filename_t name = file_path.wstring();
#else
    const spdlog::filename_t name = file_path.string();
#endif
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(name, 2 * 1024 * 1024, 3);
    if (current_file_sink()) dist->remove_sink(current_file_sink());
    dist->add_sink(file);
    current_file_sink() = file;
  } catch (const spdlog::spdlog_ex& e) {
    logger("main_shell")->warn("log file unavailable in {}: {}", path_to_utf8(log_dir), e.what());
  }
}

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
  std::lock_guard lock(create_mutex());
  if (auto existing = spdlog::get(name)) return existing;
  auto created = std::make_shared<spdlog::logger>(name, shared_sink());
  created->set_level(spdlog::level::debug);
  // Warnings and errors reach the file at once; everything else within a second.
  created->flush_on(spdlog::level::warn);
  spdlog::register_logger(created);
  periodic_flush().start();
  return created;
}

void register_logger(std::shared_ptr<spdlog::logger> made) {
  std::lock_guard lock(create_mutex());
  spdlog::register_logger(std::move(made));
  periodic_flush().start();
}

void shutdown_logging() noexcept {
  try {
    std::lock_guard lock(create_mutex());
    flush_logs();
    // Ends and joins the flush thread; loggers and sinks stay registered.
    periodic_flush().stop();
  } catch (...) {
  }
}

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string describe_current_exception() {
  std::string text;
  try {
    throw;
  } catch (const std::exception& e) {
    text = type_name_of(e) + ": " + e.what();
  } catch (...) {
    text = "unknown exception";
  }
  auto trace = stack_trace(2);
  if (!trace.empty()) text += "\n" + trace;
  return text;
}

void log_current_exception(const std::string& logger_name, std::string_view context) noexcept {
  try {
    logger(logger_name)->error("{} failed: {}", context, describe_current_exception());
  } catch (...) {
    // Logging itself failed (out of memory, sink gone): nothing more can be reported.
  }
}

void flush_logs() noexcept {
  try {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  } catch (...) {
  }
}

}  // namespace common
