#include "transfer/remote_source.h"

#include "transfer/curl_options.h"

namespace {
// The headers of every request for `freshness`. Throws Internet_Error when out of memory.
Curl_Slist Request_Headers(Freshness freshness) {
  const char* lines[3] = {"Accept: application/octet-stream", nullptr, nullptr};
  switch (freshness) {
    case FRESH_REVALIDATE:
      lines[1] = "Cache-Control: max-age=0";
      break;
    case FRESH_RELOAD:
      // Pragma for HTTP/1.0 caches, which know no Cache-Control.
      lines[1] = "Cache-Control: no-cache";
      lines[2] = "Pragma: no-cache";
      break;
    case FRESH_CACHEABLE:
      break;
  }
  Curl_Slist headers;
  for (const char* line : lines) {
    if (line == nullptr) break;
    // The list keeps its head; only the first line makes one.
    curl_slist* head = curl_slist_append(headers.get(), line);
    if (head == nullptr) throw Internet_Error("cannot start the internet client", "out of memory");
    if (head != headers.get()) headers.reset(head);
  }
  return headers;
}
}  // namespace

Remote_Source::Remote_Source(const Internet_Session& session, int url_kind, std::string server,
                             std::string remote_dir)
    : headers_(Request_Headers(FRESH_CACHEABLE)),
      server_(std::move(server)),
      remote_dir_(std::move(remote_dir)) {
  CURL* easy = connection_.Easy();
  Set_Proxy_Options(easy, session);
  Set_Timeout_Options(easy, session);
  // Also for plain HTTP: a redirect may lead to HTTPS.
  Set_Tls_Options(easy, session);
  connection_.Set_Timeout_Seconds(session.Timeout_Seconds());
  // FTP through an HTTP proxy is asked for in an HTTP request of the same form.
  Set_Http_Form(easy, session, headers_.get(), url_kind);
}

void Remote_Source::Set_Freshness(Freshness freshness) {
  if (freshness == freshness_) return;
  Curl_Slist headers = Request_Headers(freshness);
  Set_Option(connection_.Easy(), CURLOPT_HTTPHEADER, headers.get());
  // The handle now points at the new list; the old one can go.
  headers_ = std::move(headers);
  freshness_ = freshness;
}
