// The option groups that every remote request carries, set on an easy handle by concern.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "platform/system_time.h"
#include "transfer/curl_handles.h"
#include "transfer/file_source.h"
#include "transfer/internet_session.h"

// Sets one option. Throws Internet_Error when this libcurl refuses it (a feature it was built
// without), since the request would then not have the form it must have.
template <typename Value>
void Set_Option(CURL* easy, CURLoption option, Value value) {
  static_assert(std::is_same_v<Value, long> || std::is_pointer_v<Value> ||
                    std::is_same_v<Value, curl_off_t>,
                "libcurl reads options as long, curl_off_t or a pointer");
  CURLcode result = curl_easy_setopt(easy, option, value);
  if (result != CURLE_OK) {
    throw Internet_Error("cannot set option " + std::to_string(option), curl_easy_strerror(result));
  }
}

// Error buffer, signals, receive buffer: what every handle of the program has.
void Set_Handle_Options(CURL* easy, char* error_buffer);
// ConnectionType 0 (the environment's proxy variables), 1 (direct) and 2 (the named proxy),
// and the proxy credentials. Only 0 reads the environment, no_proxy included.
void Set_Proxy_Options(CURL* easy, const Internet_Session& session);
// Connecting, a stalled transfer and (FTP) a server that does not answer.
void Set_Timeout_Options(CURL* easy, const Internet_Session& session);
// The peer's certificate and host name checked against the system's CA store, or the session's
// CA file alone; the session's key pins, any one of which the peer's key must match.
void Set_Tls_Options(CURL* easy, const Internet_Session& session);
// True for key pins as PinnedKeys takes them: "sha256//" and the base64 of a SHA-256 (44
// characters), one or more separated by ";". libcurl would take any other text for the name of
// a key file.
bool Is_Key_Pin_List(std::string_view text);
// The user information of the location's URL, for the server (not the proxy).
void Set_Server_Login(CURL* easy, const std::string& user, const std::string& password);
// HTTP/1.0, the Accept header in `headers`, the agent, redirects as a location of `url_kind`
// may follow them.
void Set_Http_Form(CURL* easy, const Internet_Session& session, curl_slist* headers,
                   int url_kind);
// The part of a file a request asks for: from its byte `from` to the end, or the whole file
// (0). A whole file is asked for as HTTP/1.0; a part as HTTP/1.1, since servers that honour
// Range only in HTTP/1.1 (lighttpd) answer an HTTP/1.0 one with the whole file. libcurl
// speaks HTTP/1.0 on a connection whose server answered in HTTP/1.0, as such a server does:
// with `own_connection`, a part is asked for on a connection of its own.
void Set_Range(CURL* easy, int64_t from, bool own_connection);
// The schemes that a redirect from a location of `url_kind` (URL_HTTP, URL_HTTPS, URL_FTP) may
// lead to, as libcurl names them: HTTP to HTTP or HTTPS, HTTPS to HTTPS only (never down to
// plain text), FTP to FTP. Any other redirect is a communication error.
const char* Redirect_Schemes(int url_kind);
// The headers of a request: Accept, "Connection: keep-alive" when `keep_alive`, what
// `freshness` asks of caches between, and If-Range with `if_range` when it is not empty (a
// request for a part, sent as HTTP/1.1: without `keep_alive` it says "Connection: close", as
// HTTP/1.1 keeps a connection unless told). Throws Internet_Error when out of memory.
Curl_Slist Request_Headers(Freshness freshness, bool keep_alive, const std::string& if_range);
// Active mode with data connections taken only from the server's address, binary transfer,
// full paths.
void Set_Ftp_Form(CURL* easy, const Internet_Session& session);

// The file time of the handle's last request (Last-Modified or MDTM), in GMT. Returns 0 with
// `time` filled, -1 (and `time` unchanged) when the request brought none.
int Get_Request_File_Time(CURL* easy, SYSTEMTIME& time);

// `name` with every byte other than the ASCII letters and digits and -._~!$&'()*+,;=:@
// percent-encoded ("a b" gives "a%20b").
std::string Percent_Encode_Name(std::string_view name);

// The URL path for `name`: `remote_dir` as the URL gave it, then the rest of `name` encoded.
// A name that does not begin with `remote_dir` is encoded whole, its slashes kept.
std::string Remote_Path(const std::string& remote_dir, const std::string& name);
