// A location's files over HTTP and HTTPS.
#pragma once

#include <cstdint>
#include <string>

#include "transfer/internet_session.h"
#include "transfer/remote_source.h"
#include "transfer/url.h"
#include "transfer/warm_connections.h"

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
  // `time` (GMT, whatever the status); -1 when it has none, with Last_Failure naming a status
  // of 400 or more. Throws Internet_Error when the request fails (no connection, more than 10
  // redirects, a time-out). With Set_Time_From_Get, the time of the last GET when it was for
  // `Name`, without a request.
  int Get_File_Time(SYSTEMTIME& time) override;
  // GET for `name`. 0 on a final status 200, and with a continuation asked for also on a 206
  // that starts at its offset and names its size (OPEN_CONTINUED) or a 416 when the offset is
  // the whole size (OPEN_COMPLETE); a 206 or 416 that does not fit is asked again as a plain
  // GET. -1 on any other status, with no file open. Throws Internet_Error when the request
  // fails before a status arrives.
  int Open_From(const std::string& name, const Continuation& from) override;
  std::string Url_Of(const std::string& name) const override;
  // Get_File_Time gives the Last-Modified of the GET that fetched the file, sparing the HEAD.
  void Set_Time_From_Get(bool on) override { time_from_get_ = on; }
  void Open_Connections_Ahead(int count) override { warm_.Open(connection_.Easy(), count); }
  // The connections opened ahead, which other handles of this source's connection may take.
  Warm_Connections& Warm() { return warm_; }
  // The connections open for the transfers to come: the last request's and the warm ones.
  int Connections_Held() const { return 1 + warm_.Count(); }

 private:
  Warm_Connections warm_;
  bool time_from_get_ = false;
  std::string got_;  // the name of the last GET, while its time can stand for a HEAD's
};

// The If-Range value that shows `version` to a server: its strong ETag, else its Last-Modified
// date; "" when it has neither, and a continuation cannot be asked for.
std::string If_Range_Of(const File_Version& version);

// The version that an HTTP response of `stream` describes.
File_Version Version_Of(const Curl_Stream& stream);

// What an answer to a request that continues after `from.offset` bytes says.
enum Range_Answer {
  RANGE_CONTINUED,  // a 206 that starts there and names the size known, if one is
  RANGE_COMPLETE,   // a 416 while the offset is the whole size known: the file is all there
  RANGE_WHOLE,      // a 200: the file changed, or the server sends no parts
  RANGE_MISFIT,     // a 206 or 416 that does not fit: only a plain request can mend it
  RANGE_OTHER,      // any other status, which is judged as for a plain request
};
// For an answer with `status` and a Content-Range starting at `first` for a file of `total`
// bytes (-1 each when it had none).
Range_Answer Judge_Continuation(long status, int64_t first, int64_t total,
                                const Continuation& from);
