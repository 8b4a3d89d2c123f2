// A location's files over HTTP and HTTPS.
#pragma once

#include <cstdint>
#include <string>

#include "transfer/internet_session.h"
#include "transfer/remote_source.h"
#include "transfer/url.h"

// A location's files over HTTP, or over HTTPS (URL_HTTPS) with the peer's certificate and host
// name verified.
class Http_Source : public Remote_Source {
 public:
  // Takes the session's agent, proxy, time-outs and trust (CA file, key pins), and the server's
  // user and password when either is non-empty. `remote_dir` is the location's path as its URL
  // gives it; the part of a name after it is percent-encoded in requests. `url_kind` is
  // URL_HTTP or URL_HTTPS. Connects with the first request, so a server that cannot be reached,
  // or whose certificate fails, shows there. Throws Internet_Error when libcurl cannot be set up.
  Http_Source(const Internet_Session& session, const std::string& host, uint16_t port,
              const std::string& user, const std::string& password, std::string remote_dir,
              int url_kind = URL_HTTP);

  // HEAD for `Name`; closes any open file first. 0 with the final response's Last-Modified in
  // `time` (GMT, whatever the status); -1 when it has none. Throws Internet_Error when the
  // request fails (no connection, more than 10 redirects, a time-out).
  int Get_File_Time(SYSTEMTIME& time) override;
  // GET for `name`. 0 on a final status 200; -1 on any other status, with no file open.
  // Throws Internet_Error when the request fails before a status arrives.
  int Open(const std::string& name) override;

 private:
  std::string Url_Of(const std::string& name) const;
};
