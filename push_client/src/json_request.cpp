/*
 * Makes a single JSON request through exchange, without trying a second server. Whatever status
 * the server gives comes back as a PushAnswer, so callers must check `status` themselves; only a
 * transfer that failed throws.
 */
#include "push_client/json_request.h"

#include "common/json_read.h"
#include "common/json_text.h"
#include "common/logging.h"
#include "push_client/http.h"

namespace push_client {

std::optional<PushAnswer> push_request(const std::string& server, const std::string& path, const QueryPairs& query,
                                       const common::Json* body, long timeout_ms, const std::atomic<bool>* stopping,
                                       std::size_t max_answer_bytes) {
  Request request;
  request.url = join_url(server, path, query_text(query));
  if (body) request.body = common::dump_compact(*body);
  request.timeout_s = static_cast<double>(timeout_ms) / 1000.0;
  request.max_answer_bytes = max_answer_bytes;
  // Only the pointer is captured, so the flag must outlive the call. It is polled from libcurl's
  // progress callback.
  if (stopping) request.stopped = [stopping] { return stopping->load(); };
  const Exchange ex = exchange(request);
  // The flag is read again because it may be set just as the transfer ends; a stop then wins over
  // both an answer and an error.
  if (ex.aborted || (stopping && stopping->load())) return std::nullopt;
  if (!ex.completed()) {
    // The user sees plain Chinese; the detail (address, libcurl's text) goes to the log.
    common::logger("receiver")->info("push server request {}{}: {}", server, path, ex.detail);
    throw TransportError(plain_transfer_error(ex.transfer_code), never_reached(ex.transfer_code));
  }
  return PushAnswer{ex.status, common::try_parse_json(ex.body)};
}

}  // namespace push_client
