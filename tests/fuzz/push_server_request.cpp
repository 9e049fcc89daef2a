// One request to a route of the push server, made from the input: the first byte picks the
// route and whether the room's credentials come first, the rest is the JSON body (POST) or the
// query text (GET). A server failure (500), an answer that is no JSON object with `ok`, or no
// answer at all is a finding; so is anything the sanitizers see in the server's threads.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/json_read.h"
#include "push_server/server.h"

namespace {

struct Route {
  const char* method;
  const char* path;
};
constexpr Route kRoutes[] = {
    {"POST", "/alert"},          {"POST", "/rd/start"},          {"POST", "/rd/stop"},
    {"POST", "/rd/offer"},       {"POST", "/rd/answer"},         {"POST", "/note/shared/save"},
    {"POST", "/note/shared/restore"}, {"GET", "/alert/poll"},    {"GET", "/rd/sessions"},
    {"GET", "/rd/info"},         {"GET", "/rd/answer"},          {"GET", "/rd/offers"},
    {"GET", "/note/shared/get"}, {"GET", "/note/shared/poll"},   {"GET", "/note/shared/history"},
};

int g_port = 0;

// Query bytes that would end the request line are escaped; everything else goes as it came.
std::string query_text(const std::string& raw) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : raw) {
    if (c <= 0x20 || c == 0x7f || c == '#') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// libFuzzer's time-out alarm (SIGALRM, installed without SA_RESTART) interrupts the calls on
// this thread now and then: each one is retried, so that an interrupted call is never taken
// for a missing answer.
std::string exchange(const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) std::abort();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(g_port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    if (errno != EINTR) std::abort();
    // The connection goes on being set up: wait for it.
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t len = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) std::abort();
  }
  std::size_t done = 0;
  while (done < request.size()) {
    const ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  push_server::Options options;
  options.rooms = {{"room-a", "token-a"}};
  options.max_connections_per_address = 1 << 20;
  static std::unique_ptr<push_server::Server> server = std::make_unique<push_server::Server>(options);
  g_port = server->start("127.0.0.1", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const Route& route = kRoutes[data[0] % std::size(kRoutes)];
  const bool with_room = data[0] & 0x80;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string request;
  if (std::string(route.method) == "POST") {
    std::string body = rest;
    // `{"topic": ..., "token": ...,` before the input, so its fields reach past the room check.
    if (with_room) body = R"({"topic":"room-a","token":"token-a",)" + body;
    request = std::string("POST ") + route.path + " HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n"
              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  } else {
    // A poll must not hold: the first `wait` counts.
    std::string query = "wait=0&";
    if (with_room) query += "topic=room-a&token=token-a&";
    query += query_text(rest);
    request = std::string("GET ") + route.path + "?" + query + " HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n";
  }
  const std::string answer = exchange(request);
  const auto head_end = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) {
    std::fprintf(stderr, "no HTTP answer for %s %s\n", route.method, route.path);
    std::abort();
  }
  const int status = std::atoi(answer.c_str() + 9);
  const auto body = common::try_parse_json(answer.substr(head_end + 4));
  if (status >= 500 || !body || !body->is_object() || !body->contains("ok")) {
    std::fprintf(stderr, "%s %s -> %s\n", route.method, route.path, answer.substr(0, 300).c_str());
    std::abort();
  }
  return 0;
}
