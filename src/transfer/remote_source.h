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
  Freshness Current_Freshness() const { return freshness_; }
  // Requests ask for a persistent connection.
  bool Keep_Alive() const { return keep_alive_; }
  // The connection that carries the source's requests; other transfers may run beside them on
  // it and share its connections.
  Curl_Connection& Connection() { return connection_; }
  void Set_Time_Bound(uint64_t max_bytes) override;
  // The URL of `name`, a name on the location (RemoteDir followed by the file's name).
  virtual std::string Url_Of(const std::string& name) const = 0;

 protected:
  // `url_kind` is the location's kind (URL_HTTP, URL_HTTPS, URL_FTP); `server` is "scheme://host:port"
  // without user information; `remote_dir` the location's path as its URL gives it. Throws
  // Internet_Error when libcurl cannot be set up.
  Remote_Source(const Internet_Session& session, int url_kind, std::string server,
                std::string remote_dir);
  // The open file reads through the connection, so it goes first.
  ~Remote_Source() override { Close(); }
  // Points the handle at the headers of the next request: the freshness, keep-alive, and
  // If-Range with `if_range` when it is not empty. Throws Internet_Error as Set_Freshness.
  void Use_Headers(const std::string& if_range);

  Curl_Connection connection_;
  Curl_Slist headers_;
  Freshness freshness_ = FRESH_CACHEABLE;
  bool keep_alive_;
  int64_t min_rate_;
  std::string if_range_;  // of the headers in use
  std::string server_;
  std::string remote_dir_;
};
