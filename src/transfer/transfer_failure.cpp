#include "transfer/transfer_failure.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>

namespace {

// libcurl 7.88 writes this into the error buffer while it sets up every active FTP data
// connection, which then works; and it keeps only a transfer's first text, so this one would
// stand in for whatever really failed later.
constexpr std::string_view SPURIOUS_FTP_TEXT = "sa_addr inet_ntop() failed";

Transfer_Failure Make(Failure_Kind kind, long code, const Curl_Outcome& outcome) {
  Transfer_Failure failure;
  failure.kind = kind;
  failure.code = code;
  if (outcome.error_text.compare(0, SPURIOUS_FTP_TEXT.size(), SPURIOUS_FTP_TEXT) != 0) {
    failure.detail = outcome.error_text;
  }
  return failure;
}

// libcurl reports every refused certificate as one result; OpenSSL's verification result and
// libcurl's own host name check tell them apart.
Tls_Problem Tls_Problem_Of(const Curl_Outcome& outcome) {
  switch (static_cast<CURLcode>(outcome.result)) {
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return TLS_PIN_MISMATCH;
    case CURLE_SSL_CACERT_BADFILE:
      return TLS_CA_FILE;
    case CURLE_PEER_FAILED_VERIFICATION:
      break;
    default:
      return TLS_HANDSHAKE;
  }
  switch (outcome.ssl_verify_result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return TLS_EXPIRED;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return TLS_NOT_YET_VALID;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return TLS_WRONG_NAME;
    default:
      break;
  }
  // The chain verified, and libcurl's check of the name that follows it failed.
  if (outcome.error_text.find("target host name") != std::string::npos) return TLS_WRONG_NAME;
  return TLS_UNTRUSTED;
}

const char* Tls_Reason(Tls_Problem problem) {
  switch (problem) {
    case TLS_EXPIRED:
      return "certificate expired";
    case TLS_NOT_YET_VALID:
      return "certificate not yet valid";
    case TLS_WRONG_NAME:
      return "certificate for another host name";
    case TLS_PIN_MISMATCH:
      return "no pinned key matches the server's";
    case TLS_CA_FILE:
      return "cannot read the CA file";
    case TLS_HANDSHAKE:
      return "TLS handshake failed";
    case TLS_NONE:
    case TLS_UNTRUSTED:
      break;
  }
  return "certificate not trusted";
}

bool Is_Transient_Http(long status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

}  // namespace

std::string Transfer_Failure::Reason() const {
  std::string reason;
  switch (kind) {
    case FAILURE_NONE:
      return "";
    case FAILURE_RESOLVE:
      reason = "could not resolve the host";
      break;
    case FAILURE_CONNECT:
      reason = code == ECONNREFUSED ? "connection refused" : "could not connect";
      break;
    case FAILURE_TIMEOUT:
      reason = "time-out after " + std::to_string(timeout_seconds) + " s";
      break;
    case FAILURE_BROKEN:
      reason = "the connection broke";
      break;
    case FAILURE_TLS:
      reason = Tls_Reason(tls);
      break;
    case FAILURE_HTTP_STATUS:
      return "HTTP status " + std::to_string(code);
    case FAILURE_FTP_REPLY:
      reason = "FTP answer " + std::to_string(code);
      break;
    case FAILURE_DATA_CONNECTION:
      reason = "the FTP data connection could not be made";
      break;
    case FAILURE_REDIRECT:
      reason = "redirect refused";
      break;
    case FAILURE_PROXY:
      reason = code != 0 ? "the proxy answered " + std::to_string(code) : "the proxy failed";
      break;
    case FAILURE_FILE:
      reason = "cannot read the file";
      break;
    case FAILURE_NOT_HTTP:
      reason = "not an HTTP answer";
      break;
    case FAILURE_SLOW:
      reason = "slower than " + std::to_string(rate) + " bytes/s over " +
               std::to_string(timeout_seconds) + " s";
      break;
    case FAILURE_RUN_DEADLINE:
      reason = "the run's deadline of " + std::to_string(timeout_seconds) + " s passed";
      break;
    case FAILURE_OTHER:
      reason = "the request failed";
      break;
  }
  if (!detail.empty()) reason += " (" + detail + ")";
  return reason;
}

bool Transfer_Failure::Transient() const {
  switch (kind) {
    case FAILURE_CONNECT:
    case FAILURE_TIMEOUT:
    case FAILURE_BROKEN:
    case FAILURE_DATA_CONNECTION:
    case FAILURE_NOT_HTTP:
    case FAILURE_SLOW:
      return true;
    case FAILURE_HTTP_STATUS:
      return Is_Transient_Http(code);
    case FAILURE_FTP_REPLY:
      return code >= 400 && code < 500;
    default:
      return false;
  }
}

Transfer_Failure Classify_Failure(const Curl_Outcome& outcome, long timeout_seconds) {
  Transfer_Failure failure;
  // libcurl takes bytes without a status line for HTTP/0.9, which it refuses as a protocol it
  // does not speak, the same result as a redirect to a scheme that is not allowed.
  const bool unreadable = outcome.result == CURLE_UNSUPPORTED_PROTOCOL ||
                          outcome.result == CURLE_WEIRD_SERVER_REPLY;
  if (outcome.no_status_line && unreadable) return Make(FAILURE_NOT_HTTP, 0, outcome);
  switch (static_cast<CURLcode>(outcome.result)) {
    case CURLE_OK:
      if (outcome.response_code >= 300 && outcome.response_code < 600 &&
          outcome.response_code != 0) {
        failure = Make(FAILURE_HTTP_STATUS, outcome.response_code, outcome);
        failure.detail.clear();
      }
      return failure;
    case CURLE_COULDNT_RESOLVE_HOST:
      return Make(FAILURE_RESOLVE, 0, outcome);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Make(FAILURE_PROXY, 0, outcome);
    case CURLE_COULDNT_CONNECT:
      // A proxy that answered CONNECT with a refusal is the proxy's failure, not the host's.
      if (outcome.proxy_code >= 300) return Make(FAILURE_PROXY, outcome.proxy_code, outcome);
      return Make(FAILURE_CONNECT, outcome.os_errno, outcome);
    case CURLE_OPERATION_TIMEDOUT:
      failure = Make(FAILURE_TIMEOUT, 0, outcome);
      failure.timeout_seconds = timeout_seconds;
      return failure;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return Make(FAILURE_BROKEN, 0, outcome);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
      failure = Make(FAILURE_TLS, 0, outcome);
      failure.tls = Tls_Problem_Of(outcome);
      return failure;
    case CURLE_LOGIN_DENIED:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_FTP_COULDNT_RETR_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
      return Make(FAILURE_FTP_REPLY, outcome.response_code, outcome);
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_ACCEPT_TIMEOUT:
    case CURLE_FTP_PORT_FAILED:
      return Make(FAILURE_DATA_CONNECTION, outcome.response_code, outcome);
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Make(FAILURE_REDIRECT, 0, outcome);
    case CURLE_PROXY:
      return Make(FAILURE_PROXY, outcome.proxy_code, outcome);
    default:
      return Make(FAILURE_OTHER, outcome.response_code, outcome);
  }
}

Transfer_Failure Http_Status_Failure(long status, int64_t retry_after) {
  Transfer_Failure failure;
  failure.kind = FAILURE_HTTP_STATUS;
  failure.code = status;
  failure.retry_after = retry_after;
  return failure;
}

Transfer_Failure Limit_Failure(Failure_Kind kind, long seconds, int64_t rate) {
  Transfer_Failure failure;
  failure.kind = kind;
  failure.timeout_seconds = seconds;
  failure.rate = rate;
  return failure;
}

Transfer_Failure File_Failure(std::string detail) {
  Transfer_Failure failure;
  failure.kind = FAILURE_FILE;
  failure.detail = std::move(detail);
  return failure;
}

int64_t Retry_After_Seconds(std::string_view value, time_t now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                            value.back() == '\n')) {
    value.remove_suffix(1);
  }
  if (value.empty()) return -1;
  bool digits = true;
  for (char c : value) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    // More than a day is as good as "too long": keep the number within range.
    if (value.size() > 9) return 999999999;
    return std::stoll(std::string(value));
  }
  const time_t when = curl_getdate(std::string(value).c_str(), nullptr);
  if (when < 0) return -1;
  return when > now ? static_cast<int64_t>(when - now) : 0;
}
