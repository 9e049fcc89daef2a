#include "connection_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace push_server {

// One connection's state, reachable from httplib's hooks through the serving thread.
struct detail::Connection {
  using Clock = std::chrono::steady_clock;
  socket_t sock = -1;
  Clock::time_point deadline{};  // of the request being read
  std::size_t consumed = 0;      // bytes of that request handed to httplib
  bool over_limit = false;
  bool timed_out = false;
  bool close_after = false;
  // Kept by the owner's mutex; `cut` is also read by the serving thread without it.
  GuardedHttpServer* owner = nullptr;
  enum class Standing { unproven, member, gone } standing = Standing::gone;
  std::list<Connection*>::iterator where{};  // in the owner's unproven list
  std::atomic<bool> cut{false};
};

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSlice = std::chrono::milliseconds(100);

using detail::Connection;

thread_local Connection* current = nullptr;

std::string peer_address(socket_t sock) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof(text));
  } else if (addr.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof(text));
  }
  return text;
}

// Waits until `sock` is ready for `events` or `until` passes or the server stops, in slices.
// Gives true when ready (also when the peer hung up: the read or write then tells).
bool wait_ready(socket_t sock, short events, Clock::time_point until, const std::atomic<bool>& stopping) {
  for (;;) {
    if (stopping.load()) return false;
    const auto now = Clock::now();
    if (now >= until) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::min<Clock::duration>(until - now, kSlice));
    pollfd p{sock, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(1, left.count())));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// httplib's view of the socket: buffered reads that stop at the request's deadline and size
// limit, writes bounded by the write time-out, both ended by a stopping server.
class GuardedStream : public httplib::Stream {
 public:
  GuardedStream(Connection& conn, const ConnectionLimits& limits, const std::atomic<bool>& stopping)
      : conn_(conn), limits_(limits), stopping_(stopping) {}

  bool is_readable() const override {
    return pos_ < len_ || wait_ready(conn_.sock, POLLIN, conn_.deadline, stopping_);
  }
  bool is_writable() const override {
    return wait_ready(conn_.sock, POLLOUT, Clock::now() + limits_.write_timeout, stopping_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (conn_.consumed >= limits_.max_request_bytes) {
      conn_.over_limit = true;
      return -1;
    }
    if (pos_ == len_) {
      if (!wait_ready(conn_.sock, POLLIN, conn_.deadline, stopping_)) {
        conn_.timed_out = true;
        return -1;
      }
      const ssize_t n = ::recv(conn_.sock, buffer_, sizeof(buffer_), 0);
      if (n <= 0) return n < 0 ? -1 : 0;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min({size, len_ - pos_, limits_.max_request_bytes - conn_.consumed});
    std::memcpy(ptr, buffer_ + pos_, n);
    pos_ += n;
    conn_.consumed += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    const auto until = Clock::now() + limits_.write_timeout;
    std::size_t done = 0;
    while (done < size) {
      if (!wait_ready(conn_.sock, POLLOUT, until, stopping_)) return done ? static_cast<ssize_t>(done) : -1;
      const ssize_t n = ::send(conn_.sock, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return done ? static_cast<ssize_t>(done) : -1;
      }
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(&getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(&getsockname, ip, port); }
  socket_t socket() const override { return conn_.sock; }

  bool has_buffered() const { return pos_ < len_; }

 private:
  void address_of(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    ip.clear();
    port = 0;
    if (get(conn_.sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  Connection& conn_;
  const ConnectionLimits& limits_;
  const std::atomic<bool>& stopping_;
  char buffer_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

void close_socket(socket_t sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

}  // namespace

int GuardedHttpServer::connections_of(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto it = per_address_.find(address);
  return it == per_address_.end() ? 0 : it->second;
}

void GuardedHttpServer::widen_backlog(int backlog) {
  const socket_t sock = svr_sock_;
  if (sock != INVALID_SOCKET) ::listen(sock, backlog);
}

bool GuardedHttpServer::take_slot(const std::string& address) {
  std::lock_guard lock(mutex_);
  int& n = per_address_[address];
  if (n >= limits_.max_per_address) return false;
  ++n;
  return true;
}

void GuardedHttpServer::give_slot(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = per_address_.find(address);
  if (it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
}

void GuardedHttpServer::track(Connection& conn) {
  std::lock_guard lock(mutex_);
  conn.owner = this;
  conn.standing = Connection::Standing::unproven;
  conn.where = unproven_.insert(unproven_.end(), &conn);
  const auto share = static_cast<std::size_t>(std::max(1, limits_.max_connections - limits_.reserved_for_members));
  if (unproven_.size() > share) cut_locked(*unproven_.front());
}

void GuardedHttpServer::untrack(Connection& conn) {
  std::lock_guard lock(mutex_);
  if (conn.standing == Connection::Standing::unproven) unproven_.erase(conn.where);
  conn.standing = Connection::Standing::gone;
}

void GuardedHttpServer::promote(Connection& conn) {
  std::lock_guard lock(mutex_);
  if (conn.standing != Connection::Standing::unproven) return;
  unproven_.erase(conn.where);
  conn.standing = Connection::Standing::member;
}

bool GuardedHttpServer::cut_oldest_unproven() {
  std::lock_guard lock(mutex_);
  if (unproven_.empty()) return false;
  cut_locked(*unproven_.front());
  return true;
}

// The serving thread sees its socket end at once (a wait wakes up, a read gives the end of the
// stream) and closes the descriptor after `untrack`, so it is still open here.
void GuardedHttpServer::cut_locked(Connection& conn) {
  unproven_.erase(conn.where);
  conn.standing = Connection::Standing::gone;
  conn.cut = true;
  ::shutdown(conn.sock, SHUT_RDWR);
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
  const std::string address = peer_address(sock);
  if (!take_slot(address)) {
    static constexpr char kBusy[] =
        "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] auto sent = ::send(sock, kBusy, sizeof(kBusy) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    close_socket(sock);
    return false;
  }
  Connection conn;
  conn.sock = sock;
  track(conn);
  current = &conn;
  GuardedStream stream(conn, limits_, stopping_);
  bool ok = true;
  for (std::size_t served = 0; served < 100 && !stopping_.load() && !conn.cut.load(); ++served) {
    if (!stream.has_buffered() &&
        !wait_ready(sock, POLLIN, Clock::now() + limits_.keep_alive_timeout, stopping_)) {
      break;
    }
    conn.deadline = Clock::now() + limits_.request_deadline;
    conn.consumed = 0;
    bool closed_by_client = false;
    ok = process_request(stream, served == 99, closed_by_client, nullptr);
    if (!ok || closed_by_client || conn.over_limit || conn.timed_out || conn.close_after) break;
  }
  current = nullptr;
  untrack(conn);
  if ((conn.over_limit || conn.close_after) && !conn.cut.load()) {
    // The rest of the request is unread: let the answer reach the client before the close
    // (closing over unread data would reset the connection and lose it), discarding at most
    // a second of what still comes.
    ::shutdown(sock, SHUT_WR);
    const auto until = Clock::now() + std::chrono::seconds(1);
    char sink[4096];
    while (wait_ready(sock, POLLIN, until, stopping_) && ::recv(sock, sink, sizeof(sink), 0) > 0) {
    }
  }
  close_socket(sock);
  give_slot(address);
  return ok;
}

bool request_over_limit() { return current && current->over_limit; }

void close_after_answer() {
  if (current) current->close_after = true;
}

void count_as_member() {
  if (current && current->owner) current->owner->promote(*current);
}

bool client_gone() {
  if (!current) return false;
  pollfd p{current->sock, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  char byte = 0;
  return ::recv(current->sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace push_server
