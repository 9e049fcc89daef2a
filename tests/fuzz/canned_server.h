#pragma once
// A loopback HTTP server for fuzz targets that read the push server's answers: every GET and
// POST gets the canned status and body; with `once`, only the first request after `set` does
// and later ones get 503. Serves on a thread of its own for the whole run.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

class CannedServer {
 public:
  explicit CannedServer(bool once) : once_(once) {
    auto answer = [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      if (once_ && answered_) {
        res.status = 503;
        return;
      }
      answered_ = true;
      res.status = status_;
      res.set_content(body_, "application/json");
    };
    server_.Get(".*", answer);
    server_.Post(".*", answer);
    port_ = server_.bind_to_any_port("127.0.0.1");
    std::thread([this] { server_.listen_after_bind(); }).detach();
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    answered_ = false;
  }

  std::string body_start() {
    std::lock_guard lock(mutex_);
    return body_.substr(0, 200);
  }

 private:
  const bool once_;
  httplib::Server server_;
  int port_ = 0;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  bool answered_ = false;
};
