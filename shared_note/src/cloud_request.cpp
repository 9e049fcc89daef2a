#include "shared_note/cloud_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "common/json_read.h"
#include "common/json_text.h"
#include "common/percent_encode.h"
#include "common/utf8.h"
#include "note_text.h"

namespace shared_note {
namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Answers larger than this are not read (the same bound as for JSON files).
constexpr std::size_t kMaxBodyBytes = common::kMaxJsonFileBytes;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

thread_local std::function<bool()> t_abort_check;

struct Exchange {
  std::string body;
  bool body_too_large = false;
  std::string reason;  // reason phrase of the last status line
  std::function<bool()> abort_check;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (ex->body.size() + n > kMaxBodyBytes) {
    ex->body_too_large = true;
    return 0;  // ends the transfer with a write error
  }
  ex->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 500 Internal Server Error": the words after the code.
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    ex->reason = second == std::string_view::npos ? std::string() : common::trim(line.substr(second + 1));
  }
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->abort_check && ex->abort_check() ? 1 : 0;
}

// The decoded JSON object of a body; no value when it does not parse; an empty mapping for a
// value that is not an object. An empty body counts as "{}".
std::optional<common::Json> parse_body(const std::string& body) {
  std::string text = common::drop_invalid_utf8(body);
  if (common::trim(text).empty()) return common::Json::object();
  auto parsed = common::try_parse_json(text);
  if (!parsed) return std::nullopt;
  if (!parsed->is_object()) return common::Json::object();
  return std::move(*parsed);
}

enum class Outcome { answered, connection_failed, aborted };

Outcome attempt(const std::string& url, const std::optional<common::Json>& data, double timeout_s,
                RequestResult& result) {
  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Outcome::connection_failed;
  Exchange ex;
  ex.abort_check = t_abort_check;
  auto timeout_ms = static_cast<long>(std::clamp(timeout_s, 0.001, 86400.0) * 1000.0);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS,
                   std::min<long>(timeout_ms, static_cast<long>(kConnectTimeout.count())));
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &ex);
  if (ex.abort_check) {
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  }
  CurlList headers(nullptr, &curl_slist_free_all);
  std::string body;
  if (data) {
    body = common::dump_ascii(*data);
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  CURLcode code = curl_easy_perform(curl.get());
  if (code == CURLE_ABORTED_BY_CALLBACK) return Outcome::aborted;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  bool success_status = status >= 200 && status < 300;
  if (code != CURLE_OK) {
    // A body that could not be read whole after an error status still ends the walk; the
    // answer then names the status.
    if (status >= 300 && (code == CURLE_WRITE_ERROR || code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE)) {
      result = {false, {{"error", "HTTP Error " + std::to_string(status) + ": " + ex.reason}}, ""};
      return Outcome::answered;
    }
    return Outcome::connection_failed;
  }
  if (success_status) {
    auto answer = parse_body(ex.body);
    result = {true, answer ? std::move(*answer) : common::Json::object(), ""};
    return Outcome::answered;
  }
  auto answer = parse_body(ex.body);
  if (!answer) answer = common::Json{{"error", "HTTP Error " + std::to_string(status) + ": " + ex.reason}};
  result = {false, std::move(*answer), ""};
  return Outcome::answered;
}

std::string strip_server(const common::Json& value) {
  std::string text = common::trim(common::text_of(value));
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::vector<std::string> server_list(const common::Json& cfg) {
  const common::Json& cloud = common::mapping_member(cfg, "cloud");
  std::vector<std::string> servers;
  for (const char* key : {"server", "alt_server"}) {
    const common::Json& value = common::member(cloud, key);
    std::string base = common::is_empty(value) ? std::string() : strip_server(value);
    if (!base.empty() && std::find(servers.begin(), servers.end(), base) == servers.end()) {
      servers.push_back(std::move(base));
    }
  }
  if (servers.empty()) servers = {DEFAULT_PUSH_DOMAIN, DEFAULT_DIRECT_SERVER};
  return servers;
}

namespace {

// Which server answered last, and until when it is tried first.
class ServerMemory {
 public:
  explicit ServerMemory(std::chrono::milliseconds remember) : remember_(remember) {}
  // Indexes in the order to try: the remembered one first, then the list order.
  std::vector<std::size_t> order(std::size_t count) {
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
  void answered(std::size_t index) {
    std::lock_guard lock(mutex_);
    preferred_ = index;
    until_ = std::chrono::steady_clock::now() + remember_;
  }

 private:
  const std::chrono::milliseconds remember_;
  std::mutex mutex_;
  std::size_t preferred_ = static_cast<std::size_t>(-1);
  std::chrono::steady_clock::time_point until_{};
};

}  // namespace

RequestFn make_request_function(std::vector<std::string> servers, std::chrono::milliseconds remember) {
  global_init();
  auto list = std::make_shared<const std::vector<std::string>>(std::move(servers));
  auto memory = std::make_shared<ServerMemory>(remember);
  return [list, memory](std::string_view path, std::string_view query, const std::optional<common::Json>& data,
                        double timeout_s) -> RequestResult {
    try {
      for (std::size_t index : memory->order(list->size())) {
        const std::string& server = (*list)[index];
        std::string url = server + std::string(path);
        if (!query.empty()) {
          url += url.find('?') == std::string::npos ? '?' : '&';
          url += query;
        }
        RequestResult result;
        Outcome outcome = attempt(url, data, timeout_s, result);
        if (outcome == Outcome::aborted) return {};
        if (outcome == Outcome::answered) {
          memory->answered(index);
          result.server = server;
          return result;
        }
      }
    } catch (...) {
      // Out of memory and the like: a request that reached no server.
    }
    return {};
  };
}

RequestFn _direct_cloud_request(const common::Json& cfg) { return make_request_function(server_list(cfg)); }

std::string form_encode(const common::Json& params) {
  if (!params.is_object()) return {};
  // HTML forms write a space as "+".
  auto escape = [](const std::string& text) {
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

RequestAbortScope::RequestAbortScope(std::function<bool()> stopped) : previous_(std::move(t_abort_check)) {
  t_abort_check = std::move(stopped);
}

RequestAbortScope::~RequestAbortScope() { t_abort_check = std::move(previous_); }

bool request_abort_requested() { return t_abort_check && t_abort_check(); }

}  // namespace shared_note
