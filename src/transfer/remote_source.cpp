#include "transfer/remote_source.h"

#include "transfer/curl_options.h"

Remote_Source::Remote_Source(const Internet_Session& session, int url_kind, std::string server,
                             std::string remote_dir)
    : headers_(Request_Headers(FRESH_CACHEABLE, session.Options().keep_alive, "")),
      keep_alive_(session.Options().keep_alive),
      min_rate_(session.Options().min_rate),
      server_(std::move(server)),
      remote_dir_(std::move(remote_dir)) {
  CURL* easy = connection_.Easy();
  Set_Proxy_Options(easy, session);
  Set_Timeout_Options(easy, session);
  // Also for plain HTTP: a redirect may lead to HTTPS.
  Set_Tls_Options(easy, session);
  connection_.Set_Timeout_Seconds(session.Timeout_Seconds());
  connection_.Set_Limits(session.Options());
  // FTP through an HTTP proxy is asked for in an HTTP request of the same form.
  Set_Http_Form(easy, session, headers_.get(), url_kind);
}

void Remote_Source::Use_Headers(const std::string& if_range) {
  if (if_range == if_range_ && headers_) return;
  Curl_Slist headers = Request_Headers(freshness_, keep_alive_, if_range);
  Set_Option(connection_.Easy(), CURLOPT_HTTPHEADER, headers.get());
  // The handle now points at the new list; the old one can go.
  headers_ = std::move(headers);
  if_range_ = if_range;
}

void Remote_Source::Set_Freshness(Freshness freshness) {
  if (freshness == freshness_) return;
  freshness_ = freshness;
  Curl_Slist headers = Request_Headers(freshness_, keep_alive_, if_range_);
  Set_Option(connection_.Easy(), CURLOPT_HTTPHEADER, headers.get());
  headers_ = std::move(headers);
}

void Remote_Source::Set_Time_Bound(uint64_t max_bytes) {
  connection_.Set_Request_Seconds(
      max_bytes == 0 ? 0 : Time_Bound_Seconds(max_bytes, min_rate_, connection_.Timeout_Seconds()));
}
