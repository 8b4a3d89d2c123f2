#include "transfer/remote_source.h"

#include "transfer/curl_options.h"

Remote_Source::Remote_Source(const Internet_Session& session, int url_kind, std::string server,
                             std::string remote_dir)
    : server_(std::move(server)), remote_dir_(std::move(remote_dir)) {
  headers_.reset(curl_slist_append(nullptr, "Accept: application/octet-stream"));
  if (!headers_) throw Internet_Error("cannot start the internet client", "out of memory");
  CURL* easy = connection_.Easy();
  Set_Proxy_Options(easy, session);
  Set_Timeout_Options(easy, session);
  // FTP through an HTTP proxy is asked for in an HTTP request of the same form.
  Set_Http_Form(easy, session, headers_.get(), url_kind);
}
