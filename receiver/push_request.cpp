/*
 * Sends one blocking HTTP request with libcurl and returns the status with the parsed JSON answer.
 * A body makes it a POST, no body a GET. While curl_easy_perform runs, libcurl calls collect and
 * progress on the same thread; both work on the Transfer that lives on push_request's stack. A
 * stop request gives an empty result, while a failed transfer is logged and thrown.
 */
#include "push_request.h"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

#include "anchor_features/net_error.h"
#include "common/json_read.h"
#include "common/logging.h"
#include "common/json_text.h"
#include "common/percent_encode.h"

namespace receiver {
namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlHeaders = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

struct Transfer {
  std::string body;
  std::size_t max_bytes = 0;
  const std::atomic<bool>* stopping = nullptr;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The limit itself still fits: with 8 bytes held and a limit of 10, a chunk of 2 is kept and one
  // of 3 ends the transfer with a write error.
  if (t->body.size() + size * count > t->max_bytes) return 0;  // aborts the transfer
  t->body.append(data, size * count);
  return size * count;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stopping && t->stopping->load() ? 1 : 0;  // non-zero aborts
}

}  // namespace

std::optional<PushAnswer> push_request(const std::string& server, const std::string& path, const QueryPairs& query,
                                       const common::Json* body, long timeout_ms, const std::atomic<bool>* stopping,
                                       std::size_t max_answer_bytes) {
  // libcurl's global set-up is not thread-safe on every platform: done once, before any handle.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  // The result is kept in a static, so after a failed set-up every later call throws here too.
  if (global != CURLE_OK) throw std::runtime_error("libcurl could not be initialised");
  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw std::runtime_error("libcurl could not be initialised");
  CURL* h = curl.get();
  std::string url = server + path;
  char sep = '?';
  for (const auto& [k, v] : query) {
    // Only values are encoded; keys go in as they are. Pairs a=1 and b=2 give "?a=1&b=2", and an
    // empty query adds nothing.
    url += sep + k + "=" + common::percent_encode(v);
    sep = '&';
  }
  Transfer transfer;
  transfer.max_bytes = max_answer_bytes;
  transfer.stopping = stopping;
  char error[CURL_ERROR_SIZE] = {};
  // libcurl keeps only pointers to the posted text and the header list, so both must outlive
  // curl_easy_perform.
  std::string posted;
  CurlHeaders headers(nullptr, &curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (body) {
    posted = common::dump_compact(*body);
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, posted.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(posted.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Without this libcurl never calls progress, and a stop would wait for the transfer to end.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(h);
  // Looked at before `rc`, because a transfer aborted by progress also ends with an error code. An
  // answer that arrived just as the stop was set is dropped too.
  if (stopping && stopping->load()) return std::nullopt;
  if (rc != CURLE_OK) {
    // The user sees plain Chinese; the detail (address, libcurl's text) goes to the log.
    common::logger("receiver")->info("push server request {}{}: {}", server, path, error[0] ? error : curl_easy_strerror(rc));
    throw std::runtime_error(anchor_features::plain_transfer_error(rc));
  }
  PushAnswer answer;
  // An HTTP error such as 404 is no transfer error here: it reaches the caller as a status.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.json = common::try_parse_json(transfer.body);
  return answer;
}

}  // namespace receiver
