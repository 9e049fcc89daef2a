/*
 * Runs one HTTP request at a time on libcurl and puts its failures into words for the user.
 * exchange blocks in curl_easy_perform while the callbacks, reached through a Transfer, fill the
 * Exchange with the body and the reason phrase. Status and result code are recorded afterwards,
 * and answered_unreadable, never_reached and plain_transfer_error judge a failure by that code.
 * Each call has its own handle, so calls on different threads share only the global set-up.
 */
#include "push_client/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/percent_encode.h"
#include "common/utf8.h"

namespace push_client {
namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Borrowed pointers into one call of `exchange`, valid only while that call runs.
struct Transfer {
  Exchange* out;
  std::size_t max_bytes;
  const std::function<bool()>* stopped;
};

// Called once for each piece that arrives. The limit is checked before appending, so the body
// never exceeds it: with a limit of 10 and 8 bytes held, a piece of 2 fits, while a piece of 3 is
// refused whole.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->out->body.size() + n > t->max_bytes) {
    t->out->body_too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t->out->body.append(data, n);
  return n;
}

// Redirects and interim answers bring several status lines; each overwrites `reason`, so the last
// one stands, matching the status that libcurl reports.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 500 Internal Server Error": the words after the code.
    auto first = line.find(' ');
    // "HTTP/2 200" has no second space and leaves the reason empty.
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    t->out->reason = second == std::string_view::npos ? std::string() : common::trim(line.substr(second + 1));
  }
  return size * count;
}

// libcurl also calls this while no data flows, which is how a waiting long poll notices a stop. It
// runs on the thread that called `exchange`.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (*t->stopped)() ? 1 : 0;  // non-zero aborts
}

bool global_init() {
  // libcurl's global set-up is not thread-safe on every platform: done once, before any handle.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code == CURLE_OK;
}

}  // namespace

// True when an error status arrived but its body broke off or passed the limit. A 500 with an
// oversized body qualifies; a 200 with the same body does not, as its content is what the caller
// needs.
bool Exchange::answered_unreadable() const {
  return status >= 300 && (transfer_code == CURLE_WRITE_ERROR || transfer_code == CURLE_RECV_ERROR ||
                           transfer_code == CURLE_PARTIAL_FILE);
}

Exchange exchange(const Request& request) {
  Exchange ex;
  if (!global_init()) {
    ex.transfer_code = CURLE_FAILED_INIT;
    ex.detail = "libcurl could not be initialised";
    return ex;
  }
  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    ex.transfer_code = CURLE_FAILED_INIT;
    ex.detail = "libcurl could not be initialised";
    return ex;
  }
  CURL* h = curl.get();
  Transfer transfer{&ex, request.max_answer_bytes, &request.stopped};
  char error[CURL_ERROR_SIZE] = {};
  // libcurl takes 0 as no time limit, so the least is 1 ms; the upper bound of a day, 86400000 ms,
  // fits a 32-bit long.
  const auto timeout_ms = static_cast<long>(std::clamp(request.timeout_s, 0.001, 86400.0) * 1000.0);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Without this libcurl may use signals to time out name look-ups, which does not go with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   std::min<long>(timeout_ms, static_cast<long>(request.connect_timeout.count())));
  if (request.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  // The progress callback stays off until NOPROGRESS is cleared, so both are set only when there
  // is a check to call.
  if (request.stopped) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  // libcurl copies neither this list nor the posted body; both must live until the transfer is
  // over.
  CurlList headers(nullptr, &curl_slist_free_all);
  if (request.body) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode code = curl_easy_perform(h);
  // Read before the result code is looked at, because answered_unreadable needs the status of a
  // failed transfer as well. It is 0 when no status line came.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.status);
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    ex.aborted = true;
    return ex;
  }
  ex.transfer_code = static_cast<int>(code);
  if (code != CURLE_OK) ex.detail = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
  return ex;
}

// A path may bring its own query: "/a?x=1" with "y=2" gives "/a?x=1&y=2".
std::string join_url(const std::string& base, std::string_view path, std::string_view query) {
  std::string url = base + std::string(path);
  if (!query.empty()) {
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += query;
  }
  return url;
}

// Only the values are encoded; keys go out as given and must already be fit for a query.
std::string query_text(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += key + "=" + common::percent_encode(value);
  }
  return out;
}

// Lists only failures that come before a request can be sent. A time-out is left out, since the
// server may have acted on the request by then.
bool never_reached(int transfer_code) {
  switch (static_cast<CURLcode>(transfer_code)) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return true;
    default:
      return false;
  }
}

std::string plain_transfer_error(int transfer_code) {
  switch (static_cast<CURLcode>(transfer_code)) {
    case CURLE_COULDNT_CONNECT:
      return "无法连接服务器，请检查服务器地址和网络";
    case CURLE_OPERATION_TIMEDOUT:
      return "连接服务器超时";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "找不到服务器地址，请检查服务器地址和网络";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return "安全连接（TLS）失败，请检查服务器地址和证书";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "服务器地址格式不正确";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return "与服务器的连接中断";
    // on_body refuses data only for its size, hence this text.
    case CURLE_WRITE_ERROR:
      return "服务器回复过大";
    default:
      return "网络错误";
  }
}

// The server's own words win over the hints by status: a 404 that carries an error text shows that
// text, and only a bare 404 suggests checking the address.
std::string plain_http_error(long status, const std::string& server_error) {
  if (status >= 500) {
    std::string text = "服务器出错，请稍后再试";
    if (!server_error.empty()) text += "（" + server_error + "）";
    return text;
  }
  std::string text = "服务器拒绝了请求";
  if (!server_error.empty()) return text + "：" + server_error;
  if (refused_credentials(status)) return text + "：房间或房间令牌不对";
  if (status == 404) return text + "：服务器上没有这个地址，请检查服务器地址";
  if (status == 413) return text + "：内容太大";
  if (status == 429) return text + "：请求太频繁，请稍后再试";
  return text;
}

}  // namespace push_client
