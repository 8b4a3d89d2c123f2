// Why a request to a location failed, in a form that retries, the reasons printed with -vr and
// the run's report can all read.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

enum Failure_Kind {
  FAILURE_NONE,
  FAILURE_RESOLVE,          // the host (or the proxy) has no address
  FAILURE_CONNECT,          // no connection: refused, unreachable
  FAILURE_TIMEOUT,          // no connection in time, or a transfer that stalled
  FAILURE_BROKEN,           // the connection broke: reset, closed before the end
  FAILURE_TLS,              // the certificate, the host name or a key pin did not check out
  FAILURE_HTTP_STATUS,      // an HTTP status other than 200
  FAILURE_FTP_REPLY,        // an FTP reply that refused the request
  FAILURE_DATA_CONNECTION,  // the FTP data connection could not be made
  FAILURE_REDIRECT,         // too many redirects, or one to a scheme that is not allowed
  FAILURE_PROXY,            // the proxy refused the request
  FAILURE_FILE,             // a directory location's file cannot be read
  FAILURE_NOT_HTTP,         // the answer to an HTTP request had no status line
  FAILURE_SLOW,             // the answer came slower than the floor rate (MinRate)
  FAILURE_RUN_DEADLINE,     // the run's deadline (RunDeadline) passed
  FAILURE_OTHER,
};

// What did not check out in a FAILURE_TLS.
enum Tls_Problem {
  TLS_NONE,
  TLS_UNTRUSTED,      // no trusted CA vouches for the certificate (or it is self-signed)
  TLS_EXPIRED,        // its validity ended
  TLS_NOT_YET_VALID,  // its validity has not begun
  TLS_WRONG_NAME,     // it is for another host name
  TLS_PIN_MISMATCH,   // the server's key matches none of PinnedKeys
  TLS_CA_FILE,        // CaFile cannot be read as certificates
  TLS_HANDSHAKE,      // the TLS handshake itself failed
};

struct Transfer_Failure {
  Failure_Kind kind = FAILURE_NONE;
  Tls_Problem tls = TLS_NONE;  // for FAILURE_TLS
  long code = 0;             // the HTTP status or FTP reply; 0 when there is none
  int64_t retry_after = -1;  // seconds the server asked to wait; -1 when it did not say
  long timeout_seconds = 0;  // the time-out in force (FAILURE_TIMEOUT), the window (FAILURE_SLOW),
                             // the run's deadline (FAILURE_RUN_DEADLINE)
  int64_t rate = 0;          // the floor, for FAILURE_SLOW
  std::string detail;        // the client library's own text, "" when it adds nothing

  // One line saying why, in the client's words ("connection refused", "HTTP status 503").
  std::string Reason() const;
  // True for what may go away when tried again: no connection, a time-out, a broken
  // connection, an answer that is not HTTP (what a broken connection may leave), HTTP 408, 429,
  // 500, 502, 503 and 504, an FTP 4xx reply.
  bool Transient() const;
};

// What libcurl said of a request that ended: its result, the response code (HTTP status or
// last FTP reply), the proxy's answer to CONNECT, the system's error number of the connect,
// the certificate check's result (an X509_V_ code), the text of the error buffer, and whether
// an HTTP request went unanswered by any status line.
struct Curl_Outcome {
  int result = 0;  // a CURLcode
  long response_code = 0;
  long proxy_code = 0;
  long os_errno = 0;
  long ssl_verify_result = 0;
  std::string error_text;
  // An HTTP request was sent and no status line came back before the request failed.
  bool no_status_line = false;
};

// The failure that `outcome` describes; FAILURE_NONE for a request that succeeded with a
// status of 200 or none. `timeout_seconds` is the session's time-out.
Transfer_Failure Classify_Failure(const Curl_Outcome& outcome, long timeout_seconds);

// A failure that is only an HTTP status, for a response that arrived but was not 200.
Transfer_Failure Http_Status_Failure(long status, int64_t retry_after);

// The limits a request is held to that libcurl does not keep itself: `kind` is FAILURE_TIMEOUT
// (a deadline of `seconds`, or no byte in a window of them), FAILURE_SLOW (fewer than `rate`
// bytes a second over a window of `seconds`) or FAILURE_RUN_DEADLINE (`seconds` the setting).
Transfer_Failure Limit_Failure(Failure_Kind kind, long seconds, int64_t rate = 0);

// A directory location's file that cannot be read: `detail` says why.
Transfer_Failure File_Failure(std::string detail);

// The seconds a Retry-After value asks for: a number of seconds, or an HTTP date (judged
// against `now`, never below 0). -1 for a value that is neither.
int64_t Retry_After_Seconds(std::string_view value, time_t now);
