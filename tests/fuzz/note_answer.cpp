// Answers of the push server as the shared note's request function reads them: a local server
// answers with the input's bytes (the first byte picks the status), and the request function
// must give its result triple without a failure.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "shared_note/cloud_request.h"

namespace {

std::mutex g_mutex;
std::string g_body;
int g_status = 200;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static httplib::Server server;
  static int port = [] {
    server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(g_mutex);
      res.status = g_status;
      res.set_content(g_body, "application/json");
    });
    server.Post(".*", [](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(g_mutex);
      res.status = g_status;
      res.set_content(g_body, "application/json");
    });
    const int p = server.bind_to_any_port("127.0.0.1");
    std::thread([] { server.listen_after_bind(); }).detach();
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return p;
  }();
  static auto request = shared_note::make_request_function({"http://127.0.0.1:" + std::to_string(port)});
  if (size < 1) return 0;
  static constexpr int kStatuses[] = {200, 200, 200, 400, 403, 404, 409, 500};
  {
    std::lock_guard lock(g_mutex);
    g_status = kStatuses[data[0] % std::size(kStatuses)];
    g_body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  const bool post = data[0] & 0x80;
  auto result = request("/note/shared/get", "topic=room-a&token=token-a", post ? std::optional<common::Json>(common::Json::object())
                                                                                   : std::nullopt, 5.0);
  if (!result.answer.is_object()) std::abort();
  if (result.ok && result.server.empty()) std::abort();
  return 0;
}
