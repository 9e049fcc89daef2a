/*
 * Turns a configuration and a list of servers into JSON requests that move on to the next server
 * when one gives no answer. The function from make_request_function walks the list in the order
 * ServerMemory proposes, sends each try through exchange and shapes the first answer with
 * answer_of. Copies of that function share one ServerMemory, guarded by its mutex. The abort check
 * is kept per thread, so a RequestAbortScope affects only requests made on the thread that created
 * it.
 */
#include "push_client/client.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/json_read.h"
#include "common/json_text.h"
#include "common/percent_encode.h"
#include "common/utf8.h"
#include "push_client/http.h"

namespace push_client {
namespace {

thread_local std::function<bool()> t_abort_check;

// The decoded JSON object of a body; no value when it does not parse; an empty mapping for a
// value that is not an object. An empty body counts as "{}".
std::optional<common::Json> parse_body(const std::string& body) {
  // Invalid bytes go first, so that one bad byte inside a text does not cost the whole body.
  std::string text = common::drop_invalid_utf8(body);
  if (common::trim(text).empty()) return common::Json::object();
  auto parsed = common::try_parse_json(text);
  if (!parsed) return std::nullopt;
  if (!parsed->is_object()) return common::Json::object();
  return std::move(*parsed);
}

}  // namespace

// Gives each index below `count` once, the remembered one first while its time lasts: with three
// servers and 1 remembered the order is 1, 0, 2, and after `until_` it is 0, 1, 2.
std::vector<std::size_t> ServerMemory::order(std::size_t count) {
  std::vector<std::size_t> out;
  {
    std::lock_guard lock(mutex_);
    if (preferred_ < count && std::chrono::steady_clock::now() < until_) out.push_back(preferred_);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (out.empty() || out.front() != i) out.push_back(i);
  }
  return out;
}

void ServerMemory::answered(std::size_t index) {
  std::lock_guard lock(mutex_);
  preferred_ = index;
  until_ = std::chrono::steady_clock::now() + remember_;
}

void ServerMemory::forget() {
  std::lock_guard lock(mutex_);
  // The largest size_t is never below a count, so `order` passes over it.
  preferred_ = static_cast<std::size_t>(-1);
}

// Trailing slashes go because the paths joined to a base begin with one; it also lets
// cloud_settings see two spellings of one server as equal.
std::string base_address(const common::Json& value) {
  if (common::is_empty(value)) return {};
  std::string text = common::trim(common::text_of(value));
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

CloudSettings cloud_settings(const common::Json& cfg) {
  const common::Json& cloud = common::mapping_member(cfg, "cloud");
  CloudSettings out;
  std::string fallback = base_address(common::member(cfg, kDefaultPushServerKey));
  if (fallback.empty()) fallback = kDefaultPushServer;
  for (const char* key : {"server", "alt_server"}) {
    std::string base = base_address(common::member(cloud, key));
    if (!base.empty() && std::find(out.servers.begin(), out.servers.end(), base) == out.servers.end()) {
      out.servers.push_back(std::move(base));
    }
  }
  // The defaults stand in only when neither key gives an address; one configured server is not
  // joined by them.
  if (out.servers.empty()) out.servers = {fallback, kDefaultDirectServer};
  out.server = base_address(common::member(cloud, "server"));
  if (out.server.empty()) out.server = fallback;
  out.topic = common::trim(common::text_of(common::member(cloud, "topic")));
  out.token = common::trim(common::text_of(common::member(cloud, "token")));
  out.enabled = common::truth(common::member(cloud, "enabled"));
  return out;
}

// A success whose body is not JSON still succeeds, with an empty object. An error status keeps the
// server's own JSON; failing that, one is made up: status 502 with an HTML page and the reason
// "Bad Gateway" gives the error "HTTP Error 502: Bad Gateway".
Result answer_of(long status, bool body_readable, const std::string& body, const std::string& reason) {
  const bool success = status >= 200 && status < 300;
  auto answer = body_readable ? parse_body(body) : std::nullopt;
  if (success) return {true, answer ? std::move(*answer) : common::Json::object(), "", status};
  if (!answer) answer = common::Json{{"error", "HTTP Error " + std::to_string(status) + ": " + reason}};
  return {false, std::move(*answer), "", status};
}

RequestFn make_request_function(std::vector<std::string> servers, std::chrono::milliseconds remember) {
  // Held by shared pointers because a std::function may be copied: every copy then learns from the
  // others' answers. The list is const and needs no lock.
  auto list = std::make_shared<const std::vector<std::string>>(std::move(servers));
  auto memory = std::make_shared<ServerMemory>(remember);
  return [list, memory](std::string_view path, std::string_view query, const std::optional<common::Json>& data,
                        double timeout_s) -> Result {
    try {
      Request request;
      if (data) request.body = common::dump_ascii(*data);
      request.timeout_s = timeout_s;
      request.max_answer_bytes = common::kMaxJsonFileBytes;
      request.follow_redirects = true;
      request.stopped = t_abort_check;
      for (std::size_t index : memory->order(list->size())) {
        const std::string& server = (*list)[index];
        request.url = join_url(server, path, query);
        Exchange ex = exchange(request);
        // A stop ends the whole walk; trying the next server would only delay the caller.
        if (ex.aborted) return {};
        // A body that could not be read whole after an error status still ends the walk; the
        // answer then names the status.
        if (!ex.completed() && !ex.answered_unreadable()) continue;
        Result result = answer_of(ex.status, ex.completed(), ex.body, ex.reason);
        // An error status counts too: a server that says 404 was reached, so it is remembered and
        // no other is asked.
        memory->answered(index);
        result.server = server;
        return result;
      }
    } catch (const std::bad_alloc&) {
      // A request that could not be made reached no server.
    }
    return {};
  };
}

std::string form_encode(const common::Json& params) {
  if (!params.is_object()) return {};
  // HTML forms write a space as "+".
  auto escape = [](const std::string& text) {
    // The space is exempted from encoding here so that the next line can turn it into a plus: "a
    // b" becomes "a+b".
    std::string out = common::percent_encode(text, " ");
    std::replace(out.begin(), out.end(), ' ', '+');
    return out;
  };
  std::string query;
  for (const auto& [key, value] : params.items()) {
    if (!query.empty()) query += '&';
    query += escape(key) + '=' + escape(common::text_of(value));
  }
  return query;
}

// The former check is saved and put back by the destructor, so scopes nest. They must end on the
// thread they began on, innermost first.
RequestAbortScope::RequestAbortScope(std::function<bool()> stopped) : previous_(std::move(t_abort_check)) {
  t_abort_check = std::move(stopped);
}

RequestAbortScope::~RequestAbortScope() { t_abort_check = std::move(previous_); }

bool request_abort_requested() { return t_abort_check && t_abort_check(); }

}  // namespace push_client
