#pragma once
// The local push server on a loopback port, a browser stand-in that records its arguments, a
// capture of the `anchor_receiver` log, and features wired to all three.

#include <httplib.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "anchor_features/anchor_features.h"
#include "common/json_read.h"
#include "common/logging.h"
#include "fake_view.h"
#include "log_capture.h"
#include "push_server/server.h"
#include "queue_host.h"
#include "test_support.h"

inline constexpr const char* kTopic = "room-a";
inline constexpr const char* kToken = "token-a";

// The `anchor_receiver` log of the whole run (registered in test_main.cpp).
extern std::shared_ptr<CaptureSink> anchor_log;

class PushServer {
 public:
  PushServer() : server_(options(offset_s_)) { port_ = server_.start("127.0.0.1", 0); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Sessions the server holds for `machine`.
  std::size_t sessions(const std::string& machine) const {
    auto listed = session_list(machine);
    return listed.is_array() ? listed.size() : 9999;
  }
  // The server's list of `machine`'s sessions, oldest first (null when it cannot be read).
  common::Json session_list(const std::string& machine) const {
    httplib::Client cli("127.0.0.1", port_);
    auto res = cli.Get("/rd/sessions", httplib::Params{{"topic", kTopic}, {"token", kToken}, {"machine", machine}},
                       httplib::Headers{});
    if (!res || res->status != 200) return nullptr;
    return common::parse_json(res->body)["sessions"];
  }
  void stop() { server_.stop(); }
  // Moves the server's clock (session expiry, viewer presence) forward.
  void advance(double seconds) { *offset_s_ = *offset_s_ + seconds; }
  // A call with the room token or a session's viewer token; gives the HTTP status.
  int post(const std::string& path, const common::Json& body) const {
    httplib::Client cli("127.0.0.1", port_);
    auto res = cli.Post(path.c_str(), body.dump(), "application/json");
    return res ? res->status : 0;
  }
  int viewer_info(const std::string& sid, const std::string& view) const {
    httplib::Client cli("127.0.0.1", port_);
    auto res = cli.Get("/rd/info", httplib::Params{{"sid", sid}, {"view", view}}, httplib::Headers{});
    return res ? res->status : 0;
  }

 private:
  static push_server::Options options(const std::shared_ptr<std::atomic<double>>& offset_s) {
    push_server::Options o;
    o.rooms = {{kTopic, kToken}};
    o.wall_clock = [offset_s] {
      using namespace std::chrono;
      return duration<double>(system_clock::now().time_since_epoch()).count() + offset_s->load();
    };
    return o;
  }
  std::shared_ptr<std::atomic<double>> offset_s_ = std::make_shared<std::atomic<double>>(0.0);
  push_server::Server server_;
  int port_ = 0;
};

class RemoteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir();
    recorder_ = (dir_->path() / "browser.sh").string();
    args_file_ = (dir_->path() / "browser_args.txt").string();
    test_support::write_file(recorder_, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + args_file_ + "'\n");
    std::filesystem::permissions(recorder_, std::filesystem::perms::owner_all);
    setenv("BROWSER", recorder_.c_str(), 1);
    capture_ = anchor_log;
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { std::filesystem::remove(args_file_); }

  common::Json config(const std::string& server_url) const {
    return {{"receiver_mode", "anchor"},
            {"remote_max_windows", 0},
            {"cloud", {{"server", server_url}, {"topic", kTopic}, {"token", kToken}}},
            {anchor_features::kViewerHostKey, server_url}};
  }
  // Gives the features their view and has the host record its status line: a FakeView here.
  virtual void attach(const std::shared_ptr<anchor_features::AnchorFeatures>& features) {
    view = std::make_shared<FakeView>();
    features->view = view;
    host->status_line = [v = view] { return v->status(); };
  }
  // Features on a host with `cfg`, a bubble open so its status line is recorded.
  std::shared_ptr<anchor_features::AnchorFeatures> make(const common::Json& cfg) {
    host = std::make_shared<QueueHost>(cfg);
    auto features = std::make_shared<anchor_features::AnchorFeatures>(host);
    attach(features);
    clock_s = std::make_shared<std::atomic<double>>(1'000'000.0);
    features->timing.now_s = [c = clock_s] { return c->load(); };
    features->show_bubble("直播机A", 30, "请处理");
    return features;
  }
  static std::string browser_args() { return test_support::read_file(args_file_); }

  SavedConfigs saved;
  PushServer server;
  std::shared_ptr<QueueHost> host;
  std::shared_ptr<FakeView> view;  // the last one attached
  std::shared_ptr<std::atomic<double>> clock_s;
  static inline test_support::TempDir* dir_ = nullptr;
  static inline std::string recorder_;
  static inline std::string args_file_;
  static inline std::shared_ptr<CaptureSink> capture_;
};
