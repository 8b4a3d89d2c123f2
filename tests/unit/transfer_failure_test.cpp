/*
 * Checks how the outcome of a libcurl transfer becomes a kind of failure, a reason in words and a
 * verdict on whether it is transient, and how a Retry-After value becomes a number of seconds. The
 * outcomes are filled in by hand with the helpers below, so no network is needed and rare errors
 * can be tested. Classify_Failure takes such an outcome with the time-out in seconds and returns a
 * Transfer_Failure, which the tests ask for its kind, Reason() and Transient().
 */
#include "transfer/transfer_failure.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace {

// A zero means that there was nothing to report: no status, no system error, no answer from a
// proxy. `response` holds an HTTP status or an FTP reply code, depending on the case.
Curl_Outcome Outcome(CURLcode result, long response = 0, long os_errno = 0, long proxy = 0) {
  Curl_Outcome outcome;
  outcome.result = result;
  outcome.response_code = response;
  outcome.os_errno = os_errno;
  outcome.proxy_code = proxy;
  return outcome;
}

// For failures of TLS, where the verify result can decide the wording: with the same CURLcode, 10
// gives "expired", 9 "not yet valid" and 20 "not trusted". The text is what the reason shows in
// parentheses.
Curl_Outcome Tls_Outcome(CURLcode result, long verify_result, const char* text) {
  Curl_Outcome outcome = Outcome(result);
  outcome.ssl_verify_result = verify_result;
  outcome.error_text = text;
  return outcome;
}

// The flag changes the meaning of the CURLcode: CURLE_UNSUPPORTED_PROTOCOL is a refused redirect
// without it and "not an HTTP answer" with it.
Curl_Outcome Unanswered(CURLcode result) {
  Curl_Outcome outcome = Outcome(result);
  outcome.no_status_line = true;
  return outcome;
}

// CURLE_OK alone is no success: the status decides, so 200 and 226 pass while 404 fails. Among the
// HTTP errors 503 and 429 are transient, but 501 is not, so the rule is not simply "5xx". FTP
// replies go the other way: 421 is transient, 530 and 550 are not. A connect error with a proxy
// code of 407 is blamed on the proxy, and ECONNREFUSED changes only the wording, not the kind.
TEST(Classify_Failure, NamesEachFailureInTheClientsWordsAndKnowsWhichAreTransient) {
  const struct {
    Curl_Outcome outcome;
    Failure_Kind kind;
    const char* reason;
    bool transient;
  } cases[] = {
      {Outcome(CURLE_OK, 200), FAILURE_NONE, "", false},
      {Outcome(CURLE_OK, 226), FAILURE_NONE, "", false},
      {Outcome(CURLE_OK, 404), FAILURE_HTTP_STATUS, "HTTP status 404", false},
      {Outcome(CURLE_OK, 403), FAILURE_HTTP_STATUS, "HTTP status 403", false},
      {Outcome(CURLE_OK, 503), FAILURE_HTTP_STATUS, "HTTP status 503", true},
      {Outcome(CURLE_OK, 429), FAILURE_HTTP_STATUS, "HTTP status 429", true},
      {Outcome(CURLE_OK, 501), FAILURE_HTTP_STATUS, "HTTP status 501", false},
      {Outcome(CURLE_COULDNT_RESOLVE_HOST), FAILURE_RESOLVE, "could not resolve the host", false},
      {Outcome(CURLE_COULDNT_CONNECT, 0, ECONNREFUSED), FAILURE_CONNECT, "connection refused",
       true},
      {Outcome(CURLE_COULDNT_CONNECT, 0, ENETUNREACH), FAILURE_CONNECT, "could not connect",
       true},
      {Outcome(CURLE_COULDNT_CONNECT, 0, 0, 407), FAILURE_PROXY, "the proxy answered 407",
       false},
      {Outcome(CURLE_OPERATION_TIMEDOUT), FAILURE_TIMEOUT, "time-out after 60 s", true},
      {Outcome(CURLE_PARTIAL_FILE), FAILURE_BROKEN, "the connection broke", true},
      {Outcome(CURLE_RECV_ERROR), FAILURE_BROKEN, "the connection broke", true},
      {Outcome(CURLE_PEER_FAILED_VERIFICATION), FAILURE_TLS, "certificate not trusted", false},
      // As libcurl 7.88 with OpenSSL 3 reports them.
      {Tls_Outcome(CURLE_PEER_FAILED_VERIFICATION, 20,
                   "SSL certificate problem: unable to get local issuer certificate"),
       FAILURE_TLS,
       "certificate not trusted (SSL certificate problem: unable to get local issuer certificate)",
       false},
      {Tls_Outcome(CURLE_PEER_FAILED_VERIFICATION, 10,
                   "SSL certificate problem: certificate has expired"),
       FAILURE_TLS, "certificate expired (SSL certificate problem: certificate has expired)",
       false},
      {Tls_Outcome(CURLE_PEER_FAILED_VERIFICATION, 9, "not yet valid"), FAILURE_TLS,
       "certificate not yet valid (not yet valid)", false},
      {Tls_Outcome(CURLE_PEER_FAILED_VERIFICATION, 1,
                   "SSL: no alternative certificate subject name matches target host name "
                   "'127.0.0.1'"),
       FAILURE_TLS,
       "certificate for another host name (SSL: no alternative certificate subject name "
       "matches target host name '127.0.0.1')",
       false},
      {Tls_Outcome(CURLE_SSL_PINNEDPUBKEYNOTMATCH, 0, ""), FAILURE_TLS,
       "no pinned key matches the server's", false},
      {Tls_Outcome(CURLE_SSL_CACERT_BADFILE, 1, "error setting certificate file: /x.pem"),
       FAILURE_TLS, "cannot read the CA file (error setting certificate file: /x.pem)", false},
      {Tls_Outcome(CURLE_SSL_CONNECT_ERROR, 0, ""), FAILURE_TLS, "TLS handshake failed", false},
      {Outcome(CURLE_LOGIN_DENIED, 530), FAILURE_FTP_REPLY, "FTP answer 530", false},
      {Outcome(CURLE_REMOTE_FILE_NOT_FOUND, 550), FAILURE_FTP_REPLY, "FTP answer 550", false},
      {Outcome(CURLE_WEIRD_SERVER_REPLY, 421), FAILURE_FTP_REPLY, "FTP answer 421", true},
      {Outcome(CURLE_FTP_ACCEPT_TIMEOUT), FAILURE_DATA_CONNECTION,
       "the FTP data connection could not be made", true},
      {Outcome(CURLE_TOO_MANY_REDIRECTS), FAILURE_REDIRECT, "redirect refused", false},
      {Outcome(CURLE_UNSUPPORTED_PROTOCOL), FAILURE_REDIRECT, "redirect refused", false},
      // An HTTP request answered with bytes that hold no status line.
      {Unanswered(CURLE_UNSUPPORTED_PROTOCOL), FAILURE_NOT_HTTP, "not an HTTP answer", true},
      {Unanswered(CURLE_WEIRD_SERVER_REPLY), FAILURE_NOT_HTTP, "not an HTTP answer", true},
      // A connection closed before any answer is no answer of another kind.
      {Unanswered(CURLE_GOT_NOTHING), FAILURE_BROKEN, "the connection broke", true},
  };
  for (const auto& c : cases) {
    // The 60 is the number that the time-out case expects in "time-out after 60 s"; the other
    // reasons do not mention it.
    Transfer_Failure failure = Classify_Failure(c.outcome, 60);
    EXPECT_EQ(failure.kind, c.kind) << c.reason;
    // The whole text is compared, including the library's own words in parentheses. When those are
    // empty, there must be no parentheses either.
    EXPECT_EQ(failure.Reason(), c.reason) << c.reason;
    EXPECT_EQ(failure.Transient(), c.transient) << c.reason;
  }
}

// The library's text is added where it explains something, as for a host that was not found. It is
// dropped for an HTTP status, and the active FTP message is dropped for an FTP reply, where the
// number already tells the reason.
TEST(Classify_Failure, AddsTheLibrarysOwnTextToItsReason) {
  Curl_Outcome outcome = Outcome(CURLE_COULDNT_RESOLVE_HOST);
  outcome.error_text = "Could not resolve host: update.example";
  EXPECT_EQ(Classify_Failure(outcome, 5).Reason(),
            "could not resolve the host (Could not resolve host: update.example)");
  // A status says all there is to say.
  outcome = Outcome(CURLE_OK, 503);
  outcome.error_text = "ignored";
  EXPECT_EQ(Classify_Failure(outcome, 5).Reason(), "HTTP status 503");
  // What libcurl writes before every active FTP data connection is no reason for a failure.
  outcome = Outcome(CURLE_REMOTE_FILE_NOT_FOUND, 550);
  outcome.error_text = "sa_addr inet_ntop() failed with errno 97: Address family not supported";
  EXPECT_EQ(Classify_Failure(outcome, 5).Reason(), "FTP answer 550");
}

// The value is a plain number of seconds or a GMT date. A date counts from `now`: 09:47:40 is 60
// seconds after 09:46:40, and a date already past gives 0. That differs from -1, which means the
// value could not be read, as for an empty text, a sign or a fraction. Huge numbers are cut to
// 999999999 instead of overflowing, and blanks and the line end around the number are ignored.
TEST(Retry_After_Seconds, ReadsSecondsAndDates) {
  const time_t now = 1784800000;  // 2026-07-23 09:46:40 UTC
  const struct {
    const char* value;
    int64_t seconds;
  } cases[] = {
      {"5", 5},
      {" 120 \r\n", 120},
      {"0", 0},
      {"12345678901234", 999999999},
      {"Thu, 23 Jul 2026 09:47:40 GMT", 60},
      {"Thu, 23 Jul 2026 09:00:00 GMT", 0},
      {"", -1},
      {"soon", -1},
      {"-5", -1},
      {"1.5", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(Retry_After_Seconds(c.value, now), c.seconds) << c.value;
}

}  // namespace
