#pragma once
// A logger that keeps what it is given, registered under a name before the code under test
// creates that logger, so no sink list is ever changed while other threads log.

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "common/logging.h"

#include <memory>
#include <mutex>
#include <string>

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    text_.append(msg.payload.data(), msg.payload.size());
    text_ += '\n';
  }
  void flush_() override {}

 private:
  std::string text_;
};

// Call before any thread logs to `name` (from main or a static initialiser).
inline std::shared_ptr<CaptureSink> capture_logger(const std::string& name) {
  auto capture = std::make_shared<CaptureSink>();
  auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  console->set_level(spdlog::level::info);
  auto logger = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{capture, console});
  logger->set_level(spdlog::level::debug);
  common::register_logger(logger);
  return capture;
}
