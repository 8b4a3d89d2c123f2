// What the HTTP and FTP sources share: one libcurl connection that carries the session's proxy,
// time-outs, trust and HTTP request form, the server's base URL and the location's path.
#pragma once

#include <string>

#include "transfer/curl_handles.h"
#include "transfer/curl_stream.h"
#include "transfer/file_source.h"
#include "transfer/internet_session.h"

class Remote_Source : public File_Source {
 public:
  // The headers that ask caches between to revalidate or to reload (HTTP, and FTP through an
  // HTTP proxy). Throws Internet_Error when libcurl takes no header list.
  void Set_Freshness(Freshness freshness) override;
  bool Came_Through_Proxy() const override { return connection_.Last_Request_Proxied(); }

 protected:
  // `url_kind` is the location's kind (URL_HTTP, URL_HTTPS, URL_FTP); `server` is "scheme://host:port"
  // without user information; `remote_dir` the location's path as its URL gives it. Throws
  // Internet_Error when libcurl cannot be set up.
  Remote_Source(const Internet_Session& session, int url_kind, std::string server,
                std::string remote_dir);
  // The open file reads through the connection, so it goes first.
  ~Remote_Source() override { Close(); }

  Curl_Connection connection_;
  Curl_Slist headers_;
  Freshness freshness_ = FRESH_CACHEABLE;
  std::string server_;
  std::string remote_dir_;
};
