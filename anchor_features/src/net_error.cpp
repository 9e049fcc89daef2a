/*
 * Turns libcurl result codes and HTTP error statuses into short Chinese sentences for the user.
 * Related codes share one sentence, and technical detail is left out.
 */
#include "anchor_features/net_error.h"

#include <curl/curl.h>

namespace anchor_features {

std::string plain_transfer_error(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_CONNECT:
      return "无法连接服务器，请检查服务器地址和网络";
    case CURLE_OPERATION_TIMEDOUT:
      return "连接服务器超时";
    case CURLE_COULDNT_RESOLVE_HOST:
    // A proxy name that cannot be resolved reads the same as an unknown server name.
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
    // libcurl reports this when the write callback takes fewer bytes than offered, which is how a
    // receiver stops an oversized reply.
    case CURLE_WRITE_ERROR:
      return "服务器回复过大";
    default:
      return "网络错误";
  }
}

// Status 403 with "denied" gives "服务器拒绝了请求（HTTP 403）：denied"; without a server text the colon is
// left out too.
std::string plain_http_error(long status, const std::string& server_error) {
  std::string text = "服务器拒绝了请求（HTTP " + std::to_string(status) + "）";
  if (!server_error.empty()) text += "：" + server_error;
  return text;
}

}  // namespace anchor_features
