#include "connection_guard.h"

#include <http_parser.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio.hpp>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "common/logging.h"

namespace push_server {

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
constexpr const char* kLogger = "push_server";
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// httplib's view of one request: the bytes the loop gathered, then the end of the stream
// (`failed`: a read error, as when the request was cut at its deadline or size limit). What
// httplib writes is kept for the loop to send.
class MemoryStream : public httplib::Stream {
 public:
  MemoryStream(const std::string& in, bool failed, std::string ip, int port, socket_t sock)
      : in_(in), failed_(failed), ip_(std::move(ip)), port_(port), sock_(sock) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ >= in_.size()) return failed_ ? -1 : 0;
    const std::size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = ip_;
    port = port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return sock_; }

  std::string out;

 private:
  const std::string& in_;
  const bool failed_;
  std::size_t pos_ = 0;
  const std::string ip_;
  const int port_;
  const socket_t sock_;
};

bool iequals(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void ParkedPoll::unlist() {
  auto owner = list.lock();
  if (!owner) return;
  std::lock_guard lock(owner->mutex_);
  if (!listed) return;
  owner->polls_.erase(where);
  listed = false;
}

void WakeList::add(const std::shared_ptr<ParkedPoll>& poll) {
  std::lock_guard lock(mutex_);
  poll->list = weak_from_this();
  poll->where = polls_.insert(polls_.end(), poll);
  poll->listed = true;
}

void WakeList::wake_all() {
  std::list<std::shared_ptr<ParkedPoll>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(polls_);
    for (auto& p : woken) p->listed = false;
  }
  for (auto& p : woken) {
    if (p->claim(ParkedPoll::resumed) && p->on_wake) p->on_wake();
  }
}

std::size_t WakeList::size() const {
  std::lock_guard lock(mutex_);
  return polls_.size();
}

// ---------------------------------------------------------------------------------------------

namespace {
struct Conn;
}

struct GuardedHttpServer::Core : std::enable_shared_from_this<GuardedHttpServer::Core> {
  Core(GuardedHttpServer& s, ConnectionLimits l, const std::atomic<bool>& stop) : server(s), limits(l), stopping(stop) {}

  GuardedHttpServer& server;
  const ConnectionLimits limits;
  const std::atomic<bool>& stopping;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<asio::thread_pool> pool;
  std::thread loop;

  // Read by other threads (connections_of).
  mutable std::mutex mutex;
  std::map<std::string, int> per_address;
  std::atomic<int> parked{0};

  // Loop thread only.
  std::set<std::shared_ptr<Conn>> conns;
  std::list<Conn*> unproven;  // oldest first
  int total = 0;
  bool accept_waiting = false;  // every connection taken by a member: accepting waits
  bool closed = false;

  void accept();
  void on_accepted(tcp::socket sock);
  void connection_ended();
  bool cut_oldest_unproven();

  bool take_slot(const std::string& address) {
    std::lock_guard lock(mutex);
    int& n = per_address[address];
    if (n >= limits.max_per_address) return false;
    ++n;
    return true;
  }
  void give_slot(const std::string& address) {
    std::lock_guard lock(mutex);
    auto it = per_address.find(address);
    if (it != per_address.end() && --it->second <= 0) per_address.erase(it);
  }
};

namespace {

using Core = GuardedHttpServer::Core;

// One connection; its fields belong to the loop thread, but for `request` and the remembered
// values of a parked poll, which the worker answering the request reads and writes while the
// loop leaves them alone (the hand-over goes through the loop's and the pool's queues).
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Core& c, tcp::socket s, std::string addr, int p)
      : core(c), sock(std::move(s)), timer(c.io), address(std::move(addr)), port(p), fd(sock.native_handle()) {}

  enum class Phase { idle, reading, until_eof, busy, parked, writing, draining, closed };

  Core& core;
  tcp::socket sock;
  asio::steady_timer timer;
  const std::string address;
  const int port;
  const socket_t fd;
  Phase phase = Phase::idle;
  std::string request;  // the bytes of the request being read or answered
  std::string pending;  // bytes after it (a next request already sent)
  std::string out;
  int served = 0;
  bool watching = false;  // a wait for readable bytes is pending
  bool peer_done = false;  // the client closed its side
  bool member = false;
  std::list<Conn*>::iterator where{};
  bool listed_unproven = false;

  // The request being read.
  http_parser parser{};
  bool message_done = false, refuse_early = false, body_to_eof = false, parse_failed = false, headers_done = false;
  bool over_limit = false, timed_out = false, sent_continue = false;
  std::string field;                 // header name being read
  int header = 0;                    // 1: Expect, 2: Content-Encoding, being read
  std::string expect, encoding;

  // The request's answer and parking, across its runs.
  bool close_after = false;
  bool has_deadline = false;
  Clock::time_point deadline{};
  bool has_memo = false;
  std::int64_t memo = 0;
  std::atomic<bool> gone{false};  // the client closed its side while the request waited
  std::shared_ptr<ParkedPoll> parked;

  void start();
  void watch();
  void on_readable();
  void on_bytes(const char* data, std::size_t n);
  void on_peer_done();
  void begin_request();
  void feed(const char* data, std::size_t n);
  void dispatch(bool failed);
  void run(bool failed);  // on a worker
  void on_answered(bool ok, bool closed_by_client, bool close_after_answer, bool proven, std::shared_ptr<ParkedPoll> poll,
                   std::string answer);
  void resume_parked();
  void write_answer(bool keep);
  void after_request(bool keep);
  void drain();
  void close();
  void idle_timer();
};

http_parser_settings& parser_settings() {
  static http_parser_settings s = [] {
    http_parser_settings p{};
    p.on_header_field = [](http_parser* hp, const char* at, std::size_t len) {
      auto* c = static_cast<Conn*>(hp->data);
      if (c->header != -1) {
        // A new field begins after a value.
        c->field.clear();
        c->header = -1;
      }
      if (c->field.size() < 32) c->field.append(at, std::min<std::size_t>(len, 32 - c->field.size()));
      return 0;
    };
    p.on_header_value = [](http_parser* hp, const char* at, std::size_t len) {
      auto* c = static_cast<Conn*>(hp->data);
      if (c->header == -1) c->header = iequals(c->field, "expect") ? 1 : iequals(c->field, "content-encoding") ? 2 : 0;
      std::string* value = c->header == 1 ? &c->expect : c->header == 2 ? &c->encoding : nullptr;
      if (value && value->size() < 64) value->append(at, std::min<std::size_t>(len, 64 - value->size()));
      return 0;
    };
    p.on_headers_complete = [](http_parser* hp) {
      auto* c = static_cast<Conn*>(hp->data);
      const bool has_length = (hp->flags & F_CONTENTLENGTH) != 0;
      const bool chunked = (hp->flags & F_CHUNKED) != 0;
      // Refused before a byte of the body is read: a declared length over the limit, and any
      // compressed body.
      if ((has_length && hp->content_length > c->core.limits.max_body_bytes) ||
          (!c->encoding.empty() && !iequals(c->encoding, "identity"))) {
        c->refuse_early = true;
        http_parser_pause(hp, 1);
        return 0;
      }
      // A body that announces neither its length nor chunks lasts until the client closes its
      // side (within the request's deadline and size limit).
      const auto method = static_cast<http_method>(hp->method);
      if (!has_length && !chunked && (method == HTTP_POST || method == HTTP_PUT || method == HTTP_PATCH || method == HTTP_DELETE)) {
        c->body_to_eof = true;
        http_parser_pause(hp, 1);
        return 0;
      }
      c->headers_done = true;
      return 0;
    };
    p.on_message_complete = [](http_parser* hp) {
      static_cast<Conn*>(hp->data)->message_done = true;
      http_parser_pause(hp, 1);
      return 0;
    };
    return p;
  }();
  return s;
}

// The request answered on this worker thread.
class WorkerRequest : public ParkingRequest {
 public:
  WorkerRequest(const std::shared_ptr<Conn>& conn, bool over_limit)
      : conn_(conn), over_limit(over_limit), again_(conn->has_deadline) {}

  bool runs_again() const override { return again_; }

  Clock::time_point deadline(Clock::time_point fresh) override {
    if (!conn_->has_deadline) {
      conn_->has_deadline = true;
      conn_->deadline = fresh;
    }
    // A client that closed its side gets its answer at once.
    if (conn_->gone.load()) return Clock::now();
    return conn_->deadline;
  }
  std::int64_t remembered(std::int64_t fresh) override {
    if (!conn_->has_memo) {
      conn_->has_memo = true;
      conn_->memo = fresh;
    }
    return conn_->memo;
  }
  void park(WakeList& list, Clock::time_point) override {
    auto p = std::make_shared<ParkedPoll>();
    std::weak_ptr<Core> core = conn_->core.weak_from_this();
    std::weak_ptr<Conn> conn = conn_;
    std::weak_ptr<ParkedPoll> self = p;
    p->on_wake = [core, conn, self] {
      auto c = core.lock();
      if (!c) return;
      asio::post(c->io, [conn, self] {
        auto cn = conn.lock();
        auto sp = self.lock();
        if (cn && sp && cn->parked == sp) cn->resume_parked();
      });
    };
    list.add(p);
    poll = std::move(p);
  }

  std::shared_ptr<Conn> conn_;
  const bool over_limit;
  const bool again_;
  bool close_after = false;
  bool member = false;
  std::shared_ptr<ParkedPoll> poll;
};

thread_local WorkerRequest* current = nullptr;

void Conn::start() {
  phase = Phase::idle;
  idle_timer();
  watch();
}

void Conn::idle_timer() {
  timer.expires_after(core.limits.keep_alive_timeout);
  timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (ec || self->phase != Phase::idle) return;
    self->close();
  });
}

// Waits for bytes (or the client's end) whatever the phase, so a client closing its side is
// seen at once, also while its poll is parked.
void Conn::watch() {
  if (watching || phase == Phase::closed || peer_done) return;
  // Bytes a client sends ahead while its request is answered are kept up to one request's worth.
  if ((phase == Phase::busy || phase == Phase::parked || phase == Phase::writing) &&
      pending.size() > core.limits.max_request_bytes) {
    return;
  }
  watching = true;
  sock.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const std::error_code& ec) {
    self->watching = false;
    if (self->phase == Phase::closed) return;
    if (ec) {
      self->close();
      return;
    }
    self->on_readable();
  });
}

void Conn::on_readable() {
  static thread_local char buffer[65536];
  // A few reads a turn, so that a client sending without end cannot hold the loop.
  for (int turn = 0; turn < 4; ++turn) {
    if (phase == Phase::closed) return;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
      on_bytes(buffer, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof(buffer)) break;
      continue;
    }
    if (n == 0) {
      on_peer_done();
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    close();
    return;
  }
  watch();
}

void Conn::on_bytes(const char* data, std::size_t n) {
  switch (phase) {
    case Phase::idle:
      begin_request();
      feed(data, n);
      break;
    case Phase::reading:
    case Phase::until_eof:
      feed(data, n);
      break;
    case Phase::busy:
    case Phase::parked:
    case Phase::writing:
      pending.append(data, n);
      break;
    case Phase::draining:
    case Phase::closed:
      break;
  }
}

void Conn::on_peer_done() {
  peer_done = true;
  switch (phase) {
    case Phase::idle:
    case Phase::draining:
      close();
      break;
    case Phase::reading:
      // What came is all there is: httplib reads it to its end (and answers what it can).
      close_after = true;
      dispatch(false);
      break;
    case Phase::until_eof:
      dispatch(false);
      break;
    case Phase::busy:
      gone = true;
      break;
    case Phase::parked:
      gone = true;
      if (parked && parked->claim(ParkedPoll::resumed)) {
        parked->unlist();
        resume_parked();
      }
      break;
    case Phase::writing:
    case Phase::closed:
      break;
  }
}

void Conn::begin_request() {
  phase = Phase::reading;
  request.clear();
  http_parser_init(&parser, HTTP_REQUEST);
  parser.data = this;
  message_done = refuse_early = body_to_eof = parse_failed = headers_done = false;
  over_limit = timed_out = sent_continue = false;
  close_after = false;
  has_deadline = has_memo = false;
  gone = false;
  field.clear();
  header = 0;
  expect.clear();
  encoding.clear();
  timer.expires_after(core.limits.request_deadline);
  timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (ec || (self->phase != Phase::reading && self->phase != Phase::until_eof)) return;
    // Cut at its deadline: httplib reads what came and fails where it stops.
    self->timed_out = true;
    self->dispatch(true);
  });
}

void Conn::feed(const char* data, std::size_t n) {
  const std::size_t limit = core.limits.max_request_bytes;
  while (n > 0 && (phase == Phase::reading || phase == Phase::until_eof)) {
    const std::size_t room = limit - std::min(limit, request.size());
    if (room == 0) {
      over_limit = true;
      dispatch(true);
      return;
    }
    const std::size_t take = std::min(n, room);
    if (phase == Phase::until_eof) {
      request.append(data, take);
      data += take;
      n -= take;
      continue;
    }
    std::size_t used = http_parser_execute(&parser, &parser_settings(), data, take);
    const auto error = HTTP_PARSER_ERRNO(&parser);
    if (error != HPE_OK && error != HPE_PAUSED) {
      // Not a request: httplib reads what came and answers it (400) as it can.
      request.append(data, take);
      parse_failed = true;
      close_after = true;
      dispatch(false);
      return;
    }
    // A pause in `on_headers_complete` stops before the line feed that ends the headers.
    if ((refuse_early || body_to_eof) && used < take && data[used] == '\n') ++used;
    request.append(data, used);
    data += used;
    n -= used;
    if (message_done || parser.upgrade) {
      pending.assign(data, n);
      dispatch(false);
      return;
    }
    if (refuse_early) {
      dispatch(true);
      return;
    }
    if (body_to_eof) {
      phase = Phase::until_eof;
      continue;
    }
    if (used < take) {
      // The parser stopped short without a reason: take it as unreadable.
      request.append(data, take - used);
      parse_failed = true;
      close_after = true;
      dispatch(false);
      return;
    }
    // Headers complete and the client waits for leave to send its body.
    if (!sent_continue && headers_done && iequals(expect, "100-continue")) {
      sent_continue = true;
      [[maybe_unused]] auto sent = ::send(fd, kContinue, sizeof(kContinue) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
}

void Conn::dispatch(bool failed) {
  timer.cancel();
  phase = Phase::busy;
  asio::post(*core.pool, [self = shared_from_this(), failed] { self->run(failed); });
}

void Conn::run(bool failed) {
  WorkerRequest context(shared_from_this(), over_limit);
  MemoryStream stream(request, failed, address, port, fd);
  bool ok = false;
  bool closed_by_client = false;
  current = &context;
  try {
    ok = core.server.answer(stream, served == 99, closed_by_client);
  } catch (...) {
    common::log_current_exception(kLogger, "connection");
    ok = false;
  }
  current = nullptr;
  std::string answer = context.poll ? std::string() : std::move(stream.out);
  asio::post(core.io, [self = shared_from_this(), ok, closed_by_client, close_after = context.close_after,
                       member = context.member, poll = std::move(context.poll), answer = std::move(answer)]() mutable {
    self->on_answered(ok, closed_by_client, close_after, member, std::move(poll), std::move(answer));
  });
}

void Conn::on_answered(bool ok, bool closed_by_client, bool close_after_answer, bool proven, std::shared_ptr<ParkedPoll> poll,
                       std::string answer) {
  if (phase == Phase::closed) {
    if (poll && poll->claim(ParkedPoll::dropped)) poll->unlist();
    return;
  }
  if (proven && !member) {
    member = true;
    if (listed_unproven) {
      core.unproven.erase(where);
      listed_unproven = false;
    }
  }
  if (close_after_answer) close_after = true;
  if (poll) {
    phase = Phase::parked;
    parked = std::move(poll);
    ++core.parked;
    if (gone.load() && parked->claim(ParkedPoll::resumed)) parked->unlist();
    if (parked->state.load() == ParkedPoll::resumed) {
      resume_parked();
      return;
    }
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this(), p = parked](const std::error_code& ec) {
      if (ec || self->parked != p || !p->claim(ParkedPoll::resumed)) return;
      p->unlist();
      self->resume_parked();
    });
    watch();
    return;
  }
  if (sent_continue && answer.rfind(kContinue, 0) == 0) answer.erase(0, sizeof(kContinue) - 1);
  const bool keep = ok && !closed_by_client && !over_limit && !timed_out && !close_after && !parse_failed &&
                    served + 1 < 100 && !core.stopping.load();
  if (answer.empty()) {
    ++served;
    after_request(false);
    return;
  }
  out = std::move(answer);
  write_answer(keep);
}

// A parked poll was woken (or its time is up, or its client left): its request runs again.
void Conn::resume_parked() {
  if (phase != Phase::parked) return;
  timer.cancel();
  parked.reset();
  --core.parked;
  dispatch(false);
}

void Conn::write_answer(bool keep) {
  phase = Phase::writing;
  timer.expires_after(core.limits.write_timeout);
  timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (ec || self->phase != Phase::writing) return;
    self->close();
  });
  asio::async_write(sock, asio::buffer(out), [self = shared_from_this(), keep](const std::error_code& ec, std::size_t) {
    if (self->phase != Phase::writing) return;
    self->timer.cancel();
    std::string().swap(self->out);
    ++self->served;
    if (ec) {
      self->close();
      return;
    }
    self->after_request(keep);
  });
}

void Conn::after_request(bool keep) {
  std::string().swap(request);
  if (!keep || core.stopping.load()) {
    if (over_limit || close_after) {
      drain();
    } else {
      close();
    }
    return;
  }
  phase = Phase::idle;
  if (!pending.empty()) {
    std::string next;
    next.swap(pending);
    begin_request();
    feed(next.data(), next.size());
    watch();
    return;
  }
  if (peer_done) {
    close();
    return;
  }
  idle_timer();
  watch();
}

// The rest of the request is unread: let the answer reach the client before the close
// (closing over unread data would reset the connection and lose it), discarding at most a
// second of what still comes.
void Conn::drain() {
  phase = Phase::draining;
  std::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  if (peer_done) {
    close();
    return;
  }
  timer.expires_after(std::chrono::seconds(1));
  timer.async_wait([self = shared_from_this()](const std::error_code& e) {
    if (e || self->phase != Phase::draining) return;
    self->close();
  });
  watch();
}

void Conn::close() {
  if (phase == Phase::closed) return;
  const bool was_parked = phase == Phase::parked;
  phase = Phase::closed;
  std::error_code ec;
  timer.cancel();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
  if (parked) {
    if (parked->claim(ParkedPoll::dropped)) parked->unlist();
    parked.reset();
  }
  if (was_parked) --core.parked;
  if (listed_unproven) {
    core.unproven.erase(where);
    listed_unproven = false;
  }
  // `request` may still be read by a worker answering it; it goes with the connection.
  std::string().swap(pending);
  core.give_slot(address);
  auto self = shared_from_this();
  core.conns.erase(self);
  core.connection_ended();
}

}  // namespace

void Core::accept() {
  if (closed) return;
  if (total >= limits.max_connections && !cut_oldest_unproven()) {
    accept_waiting = true;
    return;
  }
  acceptor.async_accept([self = shared_from_this()](const std::error_code& ec, tcp::socket sock) {
    if (self->closed || ec == asio::error::operation_aborted) return;
    if (!ec) {
      self->on_accepted(std::move(sock));
      self->accept();
      return;
    }
    // Out of descriptors or memory: look again a little later instead of spinning.
    common::logger(kLogger)->warn("accepting a connection failed: {}", ec.message());
    self->accept_retry.expires_after(std::chrono::milliseconds(100));
    self->accept_retry.async_wait([self](const std::error_code& e) {
      if (!e) self->accept();
    });
  });
}

void Core::on_accepted(tcp::socket sock) {
  std::error_code ec;
  const auto peer = sock.remote_endpoint(ec);
  if (ec) return;
  std::string address = peer.address().to_string();
  if (peer.address().is_v6() && peer.address().to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.address().to_v6()).to_string();
  }
  if (!take_slot(address)) {
    static constexpr char kBusy[] = "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] auto sent = ::send(sock.native_handle(), kBusy, sizeof(kBusy) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    return;
  }
  sock.set_option(tcp::no_delay(true), ec);
  sock.non_blocking(true, ec);
  auto conn = std::make_shared<Conn>(*this, std::move(sock), std::move(address), peer.port());
  conns.insert(conn);
  ++total;
  conn->where = unproven.insert(unproven.end(), conn.get());
  conn->listed_unproven = true;
  const auto share = static_cast<std::size_t>(std::max(1, limits.max_connections - limits.reserved_for_members));
  if (unproven.size() > share) cut_oldest_unproven();
  conn->start();
}

bool Core::cut_oldest_unproven() {
  if (unproven.empty()) return false;
  Conn* oldest = unproven.front();
  oldest->close();
  return true;
}

void Core::connection_ended() {
  --total;
  if (accept_waiting && total < limits.max_connections) {
    accept_waiting = false;
    accept();
  }
}

// ---------------------------------------------------------------------------------------------

GuardedHttpServer::GuardedHttpServer(ConnectionLimits limits, const std::atomic<bool>& stopping)
    : core_(std::make_shared<Core>(*this, limits, stopping)) {
  // Only the request's own size limit bounds its headers.
  http_parser_set_max_header_size(static_cast<std::uint32_t>(limits.max_request_bytes));
}

GuardedHttpServer::~GuardedHttpServer() { shut_down(); }

int GuardedHttpServer::bind_port(const std::string& host, int port) {
  std::error_code ec;
  tcp::resolver resolver(core_->io);
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  if (ec) return -1;
  for (const auto& entry : results) {
    auto& a = core_->acceptor;
    a.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    // Quick restarts over a port in TIME_WAIT, but never a second server sharing a live port.
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    a.bind(entry.endpoint(), ec);
    if (!ec) a.listen(1024, ec);
    if (!ec) return a.local_endpoint().port();
    a.close(ec);
  }
  return -1;
}

void GuardedHttpServer::serve() {
  auto& core = *core_;
  core.pool = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(std::max(1, core.limits.worker_threads)));
  core.work.emplace(core.io.get_executor());
  asio::post(core.io, [c = core_] { c->accept(); });
  core.loop = std::thread([c = core_] {
    for (;;) {
      try {
        c->io.run();
        return;
      } catch (...) {
        common::log_current_exception(kLogger, "event loop");
      }
    }
  });
}

void GuardedHttpServer::shut_down() {
  auto& core = *core_;
  if (!core.loop.joinable()) return;
  asio::post(core.io, [c = core_] {
    c->closed = true;
    std::error_code ec;
    c->acceptor.close(ec);
    c->accept_retry.cancel();
    // Closing erases from `conns`.
    auto all = c->conns;
    for (const auto& conn : all) conn->close();
    c->work.reset();
  });
  core.loop.join();
  core.pool->join();
  core.io.stop();
}

bool GuardedHttpServer::answer(httplib::Stream& stream, bool close_connection, bool& closed_by_client) {
  return process_request(stream, close_connection, closed_by_client, nullptr);
}

int GuardedHttpServer::connections_of(const std::string& address) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->per_address.find(address);
  return it == core_->per_address.end() ? 0 : it->second;
}

int GuardedHttpServer::parked_requests() const { return core_->parked.load(); }

ParkingRequest* parking_request() { return current; }

bool request_over_limit() { return current && current->over_limit; }

void close_after_answer() {
  if (current) current->close_after = true;
}

bool request_parked() { return current && current->poll; }

void count_as_member() {
  if (current) current->member = true;
}

}  // namespace push_server
