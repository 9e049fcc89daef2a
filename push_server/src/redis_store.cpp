// The shared store on a Redis database. Every change is one server-side script, so it is whole
// or absent and is announced on one channel in the same step; each process holds one
// subscription to that channel and wakes its own long polls from it.
//
// Keys (the topic hex-encoded): push:store_id; push:rooms (topic -> token digest);
// push:room:<topic>:alerts (a stream, entry ids 0-<alert id>) and :alert_id; :note:rev,
// :note:versions (a list of JSON versions, oldest first), :note:seen and :note:seen_n
// (devices seen editing); :sessions and :sessions_v (the remote-view sessions as one document
// and its version). Channel push:changes, messages "a<topic>", "n<topic>" and "s<topic>".

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <random>
#include <system_error>
#include <thread>

#include <openssl/evp.h>

#include "common/json_read.h"
#include "common/json_text.h"
#include "common/logging.h"
#include "rooms.h"
#include "store.h"

namespace push_server {
namespace {

constexpr const char* kLogger = "push_server";
constexpr const char* kChannel = "push:changes";
// After a failed connection, requests answer at once for this long instead of connecting again.
constexpr auto kRetryPause = std::chrono::milliseconds(250);
constexpr int kConnectTimeoutMs = 1000;
constexpr int kCommandTimeoutMs = 5000;
constexpr int kMaxConnections = 16;

std::string hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string random_id() {
  std::random_device rd;
  std::string bytes;
  for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<char>(rd() & 0xFF));
  return hex(bytes);
}

std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return hex(std::string(reinterpret_cast<const char*>(digest), length));
}

timeval timeval_of(int ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

// A reply, copied out of hiredis's.
struct Value {
  int type = REDIS_REPLY_NIL;
  long long integer = 0;
  std::string str;
  std::vector<Value> elements;

  static Value of(const redisReply* r) {
    Value v;
    v.type = r->type;
    v.integer = r->integer;
    if (r->str) v.str.assign(r->str, r->len);
    for (std::size_t i = 0; i < r->elements; ++i) v.elements.push_back(of(r->element[i]));
    return v;
  }
  bool nil() const { return type == REDIS_REPLY_NIL; }
};

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

// Sends one command on `c` and gives its reply; throws StoreUnavailable when the connection
// failed (the context is then unusable) and std::runtime_error for an error reply, except for
// the replies of a server that cannot serve yet (loading its data, busy), which are
// StoreUnavailable too.
Value command_on(redisContext* c, const std::vector<std::string>& args, bool* connection_broken) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lengths.data()));
  if (!reply) {
    *connection_broken = true;
    throw StoreUnavailable(std::string("redis: ") + (c->errstr[0] ? c->errstr : "connection lost"));
  }
  Value v = Value::of(reply);
  freeReplyObject(reply);
  if (v.type == REDIS_REPLY_ERROR) {
    for (const char* transient : {"LOADING", "BUSY", "MASTERDOWN", "TRYAGAIN", "CLUSTERDOWN"}) {
      if (v.str.rfind(transient, 0) == 0) throw StoreUnavailable("redis: " + v.str);
    }
    throw std::runtime_error("redis: " + v.str);
  }
  return v;
}

Context connect_to(const RedisAddress& address, const std::string& password, int command_timeout_ms) {
  Context c(redisConnectWithTimeout(address.host.c_str(), address.port, timeval_of(kConnectTimeoutMs)));
  if (!c) throw StoreUnavailable("redis: out of memory");
  if (c->err) throw StoreUnavailable("redis " + address.host + ":" + std::to_string(address.port) + ": " + c->errstr);
  if (command_timeout_ms > 0) redisSetTimeout(c.get(), timeval_of(command_timeout_ms));
  redisEnableKeepAlive(c.get());
  bool broken = false;
  // The password is sent, never put into a message.
  if (!password.empty()) {
    try {
      command_on(c.get(), {"AUTH", password}, &broken);
    } catch (const StoreUnavailable&) {
      throw;
    } catch (const std::exception&) {
      throw StoreUnavailable("redis: the password was refused");
    }
  }
  if (address.db != 0) command_on(c.get(), {"SELECT", std::to_string(address.db)}, &broken);
  return c;
}

// Connections for requests: each command borrows one, so requests on many threads run at once.
// At most kMaxConnections are open; a command finding all of them busy waits for one (a burst
// of requests never opens a connection each). Waiting long polls hold none.
class Pool {
 public:
  Pool(RedisAddress address, std::string password) : address_(std::move(address)), password_(std::move(password)) {}

  Value command(const std::vector<std::string>& args) {
    Context c = borrow();
    bool broken = false;
    try {
      Value v = command_on(c.get(), args, &broken);
      give_back(std::move(c));
      return v;
    } catch (...) {
      if (!broken) give_back(std::move(c));
      else lost();
      throw;
    }
  }

 private:
  Context borrow() {
    {
      std::unique_lock lock(mutex_);
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCommandTimeoutMs);
      while (idle_.empty() && open_ >= kMaxConnections) {
        if (freed_.wait_until(lock, until) == std::cv_status::timeout && idle_.empty() && open_ >= kMaxConnections) {
          throw StoreUnavailable("redis: every connection stayed busy");
        }
      }
      if (!idle_.empty()) {
        Context c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
      if (std::chrono::steady_clock::now() < pause_until_) throw StoreUnavailable("redis: not reachable (" + last_error_ + ")");
      ++open_;
    }
    try {
      return connect_to(address_, password_, kCommandTimeoutMs);
    } catch (const StoreUnavailable& e) {
      std::lock_guard lock(mutex_);
      --open_;
      freed_.notify_one();
      last_error_ = e.what();
      pause_until_ = std::chrono::steady_clock::now() + kRetryPause;
      throw;
    }
  }

  void give_back(Context c) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(c));
    freed_.notify_one();
  }

  // A connection broke: the idle ones (made before) are likely broken too.
  void lost() {
    std::lock_guard lock(mutex_);
    open_ -= 1 + static_cast<int>(idle_.size());
    idle_.clear();
    freed_.notify_all();
  }

  const RedisAddress address_;
  const std::string password_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<Context> idle_;
  int open_ = 0;  // idle and borrowed
  std::chrono::steady_clock::time_point pause_until_{};
  std::string last_error_;
};

// ---------------------------------------------------------------------------------------------

// KEYS: stream, counter. ARGV: alert JSON without id, kept, change message.
constexpr const char* kAppendAlert = R"lua(
local id = redis.call('INCR', KEYS[2])
redis.call('XADD', KEYS[1], 'MAXLEN', ARGV[2], '0-' .. id, 'a', ARGV[1])
redis.call('PUBLISH', KEYS[3], ARGV[3])
return id
)lua";

// KEYS: stream, counter. Gives {last id, entries}.
constexpr const char* kReadAlerts = R"lua(
return {redis.call('GET', KEYS[2]) or '0', redis.call('XRANGE', KEYS[1], '-', '+')}
)lua";

// KEYS: store id, rev, versions. ARGV: a new store id, used when the database has none (a
// database started empty numbers anew). Gives {store id, rev, versions}.
constexpr const char* kReadNote = R"lua(
local id = redis.call('GET', KEYS[1])
if not id then
  id = ARGV[1]
  redis.call('SET', KEYS[1], id)
end
return {id, redis.call('GET', KEYS[2]) or '0', redis.call('LRANGE', KEYS[3], 0, -1)}
)lua";

// KEYS: store id, rev, versions, channel. ARGV: expected store id, expected rev, new rev,
// version JSON, kept, change message. 1 when stored, 0 when another change came first.
constexpr const char* kCommitNote = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
if (redis.call('GET', KEYS[2]) or '0') ~= ARGV[2] then return 0 end
redis.call('SET', KEYS[2], ARGV[3])
redis.call('RPUSH', KEYS[3], ARGV[4])
redis.call('LTRIM', KEYS[3], -tonumber(ARGV[5]), -1)
redis.call('PUBLISH', KEYS[4], ARGV[6])
return 1
)lua";

// KEYS: seen hash, sequence. ARGV: now, window, max, device key ('' none), id, name.
// Gives the JSON of the devices seen within the window.
constexpr const char* kSeeDevice = R"lua(
local now, window, max = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3])
local all = redis.call('HGETALL', KEYS[1])
local live, count = {}, 0
for i = 1, #all, 2 do
  local e = cjson.decode(all[i + 1])
  if now - e.last > window then
    redis.call('HDEL', KEYS[1], all[i])
  else
    live[all[i]] = e
    count = count + 1
  end
end
if ARGV[4] ~= '' then
  local e = live[ARGV[4]]
  if e then
    e.name = ARGV[6]
    e.last = now
  else
    if count >= max then
      local oldest, oldest_last = nil, nil
      for k, v in pairs(live) do
        if oldest_last == nil or v.last < oldest_last then oldest, oldest_last = k, v.last end
      end
      if oldest then
        redis.call('HDEL', KEYS[1], oldest)
        live[oldest] = nil
      end
    end
    e = {id = ARGV[5], name = ARGV[6], first = now, last = now, n = redis.call('INCR', KEYS[2])}
    live[ARGV[4]] = e
  end
  redis.call('HSET', KEYS[1], ARGV[4], cjson.encode(e))
end
local out = {}
for _, v in pairs(live) do out[#out + 1] = cjson.encode(v) end
return out
)lua";

// KEYS: store id. ARGV: a new one, used when the database has none.
constexpr const char* kStoreId = R"lua(
local id = redis.call('GET', KEYS[1])
if not id then
  id = ARGV[1]
  redis.call('SET', KEYS[1], id)
end
return id
)lua";

// KEYS: rooms hash. ARGV: topic, digest. 1 when the room is new or has this digest.
constexpr const char* kAddRoom = R"lua(
local had = redis.call('HGET', KEYS[1], ARGV[1])
if not had then
  redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
  return 1
end
if had == ARGV[2] then return 1 end
return 0
)lua";

// Runs a script: by its digest, loading it when the server does not know it (yet, or after a
// restart).
class Scripts {
 public:
  explicit Scripts(Pool& pool) : pool_(pool) {}

  Value run(const char* script, const std::vector<std::string>& keys, const std::vector<std::string>& args) {
    const std::string digest = sha1_of(script);
    std::vector<std::string> call = {"EVALSHA", digest, std::to_string(keys.size())};
    call.insert(call.end(), keys.begin(), keys.end());
    call.insert(call.end(), args.begin(), args.end());
    try {
      return pool_.command(call);
    } catch (const StoreUnavailable&) {
      throw;
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()).find("NOSCRIPT") == std::string::npos) throw;
    }
    call[0] = "EVAL";
    call[1] = script;
    return pool_.command(call);
  }

 private:
  std::string sha1_of(const char* script) {
    std::lock_guard lock(mutex_);
    auto& d = digests_[script];
    if (d.empty()) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_Digest(script, std::strlen(script), digest, &length, EVP_sha1(), nullptr);
      d = hex(std::string(reinterpret_cast<const char*>(digest), length));
    }
    return d;
  }

  Pool& pool_;
  std::mutex mutex_;
  std::map<const char*, std::string> digests_;
};

std::string room_key(const std::string& topic, const std::string& part) { return "push:room:" + hex(topic) + ":" + part; }

class RedisAlertLog : public AlertLog {
 public:
  RedisAlertLog(Scripts& scripts, const std::string& topic, std::shared_ptr<ChangeSignal> changed)
      : scripts_(scripts), stream_(room_key(topic, "alerts")), counter_(room_key(topic, "alert_id")), message_("a" + topic),
        changed_(std::move(changed)) {}

  std::int64_t append(const common::Json& alert, std::size_t kept) override {
    Value id = scripts_.run(kAppendAlert, {stream_, counter_, kChannel}, {common::dump_compact(alert), std::to_string(kept), message_});
    changed_->notify();
    return id.integer;
  }

  AlertLogState read() override {
    Value v = scripts_.run(kReadAlerts, {stream_, counter_}, {});
    AlertLogState state;
    if (v.elements.size() != 2) throw std::runtime_error("redis: unexpected alert reply");
    state.last_id = std::stoll(v.elements[0].str);
    for (const auto& entry : v.elements[1].elements) {
      // [entry id "0-N", [field, value]]
      if (entry.elements.size() != 2 || entry.elements[1].elements.size() < 2) continue;
      const auto& id_text = entry.elements[0].str;
      auto alert = common::try_parse_json(entry.elements[1].elements[1].str);
      if (!alert || !alert->is_object()) continue;
      common::Json record = common::Json::object();
      record["id"] = std::stoll(id_text.substr(id_text.find('-') + 1));
      for (auto& [key, value] : alert->items()) record[key] = value;
      state.alerts.push_back(std::move(record));
    }
    return state;
  }

 private:
  Scripts& scripts_;
  const std::string stream_, counter_, message_;
  const std::shared_ptr<ChangeSignal> changed_;
};

class RedisNoteLog : public NoteLog {
 public:
  RedisNoteLog(Scripts& scripts, const std::string& topic, std::shared_ptr<ChangeSignal> changed)
      : scripts_(scripts), rev_(room_key(topic, "note:rev")), versions_(room_key(topic, "note:versions")),
        seen_(room_key(topic, "note:seen")), seen_n_(room_key(topic, "note:seen_n")), message_("n" + topic),
        changed_(std::move(changed)) {}

  NoteState read() override {
    Value v = scripts_.run(kReadNote, {"push:store_id", rev_, versions_}, {random_id()});
    if (v.elements.size() != 3) throw std::runtime_error("redis: unexpected note reply");
    NoteState state;
    state.store_id = v.elements[0].str;
    for (const auto& stored : v.elements[2].elements) {
      auto json = common::try_parse_json(stored.str);
      if (!json) throw std::runtime_error("redis: a damaged note version");
      state.versions.push_back(note_version_of(*json));
    }
    // The list and the revision change together; a version list cut elsewhere would say so.
    if (state.current_rev() != std::stoll(v.elements[1].str)) throw std::runtime_error("redis: note revision and versions disagree");
    return state;
  }

  bool commit(const NoteState& expected, const NoteVersion& next, std::size_t kept) override {
    Value v = scripts_.run(kCommitNote, {"push:store_id", rev_, versions_, kChannel},
                           {expected.store_id, std::to_string(expected.current_rev()), std::to_string(next.rev),
                            common::dump_compact(note_version_json(next)), std::to_string(kept), message_});
    if (v.integer != 1) return false;
    changed_->notify();
    return true;
  }

  std::vector<SeenDevice> see(const SeenDevice& device, double now, double window_s, std::size_t max_devices) override {
    const bool anyone = !device.id.empty() || !device.name.empty();
    const std::string key = !anyone ? "" : device.id.empty() ? "n:" + device.name : "i:" + device.id;
    Value v = scripts_.run(kSeeDevice, {seen_, seen_n_},
                           {common::dump_compact(common::Json(now)), common::dump_compact(common::Json(window_s)),
                            std::to_string(max_devices), key, device.id, device.name});
    struct Entry {
      double first;
      double n;
      SeenDevice device;
    };
    std::vector<Entry> entries;
    for (const auto& e : v.elements) {
      auto json = common::try_parse_json(e.str);
      if (!json || !json->is_object()) continue;
      auto number = [&](const char* name) {
        const auto& m = common::member(*json, name);
        return m.is_number() ? m.get<double>() : 0.0;
      };
      entries.push_back({number("first"), number("n"),
                         SeenDevice{common::text_of(common::member(*json, "id")), common::text_of(common::member(*json, "name"))}});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.first != b.first ? a.first < b.first : a.n < b.n; });
    std::vector<SeenDevice> out;
    for (auto& e : entries) out.push_back(std::move(e.device));
    return out;
  }

 private:
  Scripts& scripts_;
  const std::string rev_, versions_, seen_, seen_n_, message_;
  const std::shared_ptr<ChangeSignal> changed_;
};

// KEYS: document, version, channel. Gives {version, document}.
constexpr const char* kReadSessions = R"lua(
return {redis.call('GET', KEYS[2]) or '0', redis.call('GET', KEYS[1]) or ''}
)lua";

// KEYS: document, version, channel. ARGV: document, expected version, seconds kept, change
// message. Gives the new version, 0 when another change came first.
constexpr const char* kWriteSessions = R"lua(
if (redis.call('GET', KEYS[2]) or '0') ~= ARGV[2] then return 0 end
local v = redis.call('INCR', KEYS[2])
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[3])
redis.call('EXPIRE', KEYS[2], ARGV[3])
redis.call('PUBLISH', KEYS[3], ARGV[4])
return v
)lua";

// KEYS: hosts (machine by when a host last asked for its offers). ARGV: machine, time, machines
// kept, seconds kept.
constexpr const char* kNoteHost = R"lua(
redis.call('ZADD', KEYS[1], ARGV[2], ARGV[1])
redis.call('ZREMRANGEBYRANK', KEYS[1], 0, -1 - tonumber(ARGV[3]))
redis.call('EXPIRE', KEYS[1], ARGV[4])
return 1
)lua";

class RedisSessionLog : public SessionLog {
 public:
  RedisSessionLog(Pool& pool, Scripts& scripts, const std::string& topic, double idle_s)
      : pool_(pool), scripts_(scripts), doc_(room_key(topic, "sessions")), version_(room_key(topic, "sessions_v")),
        hosts_(room_key(topic, "hosts")),
        message_("s" + topic),
        // Twice the idle time: the room's last sessions have ended by then whatever happened.
        keep_s_(std::to_string(static_cast<std::int64_t>(std::max(60.0, idle_s * 2)))) {}

  bool shared() const override { return true; }

  common::Json read(std::uint64_t& version) override {
    Value v = scripts_.run(kReadSessions, {doc_, version_, kChannel}, {});
    if (v.elements.size() != 2) throw std::runtime_error("redis: unexpected sessions reply");
    version = std::stoull(v.elements[0].str);
    if (v.elements[1].str.empty()) return common::Json();
    auto doc = common::try_parse_json(v.elements[1].str);
    if (!doc) throw std::runtime_error("redis: damaged sessions");
    return *doc;
  }

  std::uint64_t version() override {
    Value v = pool_.command({"GET", version_});
    return v.nil() ? 0 : std::stoull(v.str);
  }

  std::uint64_t write(const common::Json& doc, std::uint64_t expected) override {
    Value v = scripts_.run(kWriteSessions, {doc_, version_, kChannel},
                           {common::dump_compact(doc), std::to_string(expected), keep_s_, message_});
    return static_cast<std::uint64_t>(v.integer);
  }

  void note_host(const std::string& machine, double now, std::size_t kept) override {
    char at[32];
    std::snprintf(at, sizeof(at), "%.3f", now);
    scripts_.run(kNoteHost, {hosts_}, {machine, at, std::to_string(kept), "120"});
  }

  std::vector<std::pair<std::string, double>> hosts_seen() override {
    Value v = pool_.command({"ZRANGE", hosts_, "0", "-1", "WITHSCORES"});
    std::vector<std::pair<std::string, double>> out;
    for (std::size_t i = 0; i + 1 < v.elements.size(); i += 2) {
      out.emplace_back(v.elements[i].str, std::strtod(v.elements[i + 1].str.c_str(), nullptr));
    }
    return out;
  }

 private:
  Pool& pool_;
  Scripts& scripts_;
  const std::string doc_, version_, hosts_, message_, keep_s_;
};

// ---------------------------------------------------------------------------------------------

// The one subscription of this process: wakes the polls of the part a message names, and all
// of them after a reconnection (messages sent meanwhile are lost).
class Subscriber {
 public:
  Subscriber(RedisAddress address, std::string password)
      : address_(std::move(address)), password_(std::move(password)), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (stop_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~Subscriber() {
    stop();
    ::close(stop_fd_);
  }

  void add(const std::string& message, std::shared_ptr<ChangeSignal> signal) {
    std::lock_guard lock(mutex_);
    signals_[message] = std::move(signal);
  }

  void start() { thread_ = std::thread([this] { run(); }); }

  void stop() {
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stop_fd_, &one, sizeof(one));
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    auto pause = std::chrono::milliseconds(100);
    bool was_lost = false;
    while (!stopping_) {
      try {
        Context c = connect_to(address_, password_, 0);
        const char* argv[] = {"SUBSCRIBE", kChannel};
        if (redisAppendCommandArgv(c.get(), 2, argv, nullptr) != REDIS_OK) throw StoreUnavailable("redis: subscribe failed");
        int done = 0;
        while (!done) {
          if (redisBufferWrite(c.get(), &done) != REDIS_OK) throw StoreUnavailable("redis: subscribe failed");
        }
        if (was_lost) common::logger(kLogger)->info("redis: change subscription restored");
        pause = std::chrono::milliseconds(100);
        bool subscribed = false;
        while (!stopping_) {
          void* raw = nullptr;
          if (redisGetReplyFromReader(c.get(), &raw) != REDIS_OK) throw StoreUnavailable("redis: unreadable message");
          if (!raw) {
            pollfd p[2] = {{c->fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            const int n = ::poll(p, 2, 1000);
            if (n < 0 && errno != EINTR) throw StoreUnavailable("redis: subscription lost");
            if (n > 0 && p[0].revents != 0 && redisBufferRead(c.get()) != REDIS_OK) throw StoreUnavailable("redis: subscription lost");
            continue;
          }
          Value v = Value::of(static_cast<redisReply*>(raw));
          freeReplyObject(raw);
          if (v.elements.size() != 3) continue;
          if (v.elements[0].str == "subscribe") {
            // Changes made while not subscribed were not heard: every poll looks again.
            if (!subscribed) wake_all();
            subscribed = true;
          } else if (v.elements[0].str == "message") {
            wake(v.elements[2].str);
          }
        }
      } catch (const std::exception& e) {
        if (!was_lost) common::logger(kLogger)->warn("{}; listening again", e.what());
        was_lost = true;
        wake_all();
      }
      if (!stopping_) {
        pollfd p{stop_fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(pause.count()));
      }
      pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    }
  }

  void wake(const std::string& message) {
    std::shared_ptr<ChangeSignal> signal;
    {
      std::lock_guard lock(mutex_);
      auto it = signals_.find(message);
      if (it == signals_.end()) return;
      signal = it->second;
    }
    signal->notify();
  }

  void wake_all() {
    std::vector<std::shared_ptr<ChangeSignal>> all;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [m, s] : signals_) all.push_back(s);
    }
    for (auto& s : all) s->notify();
  }

  const RedisAddress address_;
  const std::string password_;
  const int stop_fd_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ChangeSignal>> signals_;
};

class RedisStore : public Store {
 public:
  RedisStore(const RedisAddress& address, const std::string& password)
      : pool_(address, password), scripts_(pool_), subscriber_(address, password) {
    try {
      pool_.command({"PING"});
    } catch (const StoreUnavailable& e) {
      throw std::runtime_error(e.what());
    }
    subscriber_.start();
  }
  ~RedisStore() override { subscriber_.stop(); }

  std::unique_ptr<AlertLog> alert_log(const std::string& topic, std::shared_ptr<ChangeSignal> changed) override {
    subscriber_.add("a" + topic, changed);
    return std::make_unique<RedisAlertLog>(scripts_, topic, std::move(changed));
  }

  std::unique_ptr<NoteLog> note_log(const std::string& topic, std::shared_ptr<ChangeSignal> changed) override {
    subscriber_.add("n" + topic, changed);
    return std::make_unique<RedisNoteLog>(scripts_, topic, std::move(changed));
  }

  std::unique_ptr<SessionLog> session_log(const std::string& topic, std::shared_ptr<ChangeSignal> changed,
                                          double idle_s) override {
    subscriber_.add("s" + topic, std::move(changed));
    return std::make_unique<RedisSessionLog>(pool_, scripts_, topic, idle_s);
  }

  std::string sessions_holder(const std::string&) override {
    return "store-" + scripts_.run(kStoreId, {"push:store_id"}, {random_id()}).str;
  }

  // The servers sharing the database must agree on every room's token, or a client's token
  // would open the room on one server and not on the other. Only a salted digest is stored.
  void add_rooms(const std::map<std::string, std::string>& rooms) override {
    for (const auto& [topic, token] : rooms) {
      Value agreed = scripts_.run(kAddRoom, {"push:rooms"}, {topic, sha256_hex("push-room\n" + topic + "\n" + token)});
      if (agreed.integer != 1) {
        throw std::runtime_error("room \"" + topic + "\" is served with another token by the servers sharing this store");
      }
    }
  }

  void stop() override { subscriber_.stop(); }

 private:
  Pool pool_;
  Scripts scripts_;
  Subscriber subscriber_;
};

}  // namespace

RedisAddress parse_redis_url(const std::string& url) {
  const std::string scheme = "redis://";
  if (url.rfind(scheme, 0) != 0) throw std::invalid_argument("the store must be written redis://HOST:PORT[/DB]");
  std::string rest = url.substr(scheme.size());
  RedisAddress a;
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    const std::string db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (!db.empty()) {
      if (db.size() > 5 || !std::all_of(db.begin(), db.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw std::invalid_argument("the store's database must be a number");
      }
      a.db = std::stoi(db);
    }
  }
  if (rest.find('@') != std::string::npos) {
    throw std::invalid_argument("the store's password is not written into its address: give it in PUSH_SERVER_STORE_PASSWORD");
  }
  const auto colon = rest.rfind(':');
  a.host = rest.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(port) < 1 || std::stoi(port) > 65535) {
      throw std::invalid_argument("the store's port must be 1..65535");
    }
    a.port = std::stoi(port);
  }
  if (a.host.empty()) throw std::invalid_argument("the store must be written redis://HOST:PORT[/DB]");
  return a;
}

std::unique_ptr<Store> make_redis_store(const RedisAddress& address, const std::string& password) {
  return std::make_unique<RedisStore>(address, password);
}

}  // namespace push_server
