#include "transfer/curl_options.h"

#include <cstring>

#include "platform/sockets.h"
#include "platform/text.h"
#include "transfer/url.h"

namespace {
// The request line's version. Over TLS no ALPN is offered for HTTP/1.x: libcurl 7.88 would
// offer "http/1.0", which servers that know only "http/1.1" (apache2's mod_ssl, IIS) answer by
// ending the handshake, and without ALPN every server speaks HTTP/1.x. ALPN stays for a form
// that needs it (HTTP/2).
void Set_Http_Version(CURL* easy, long version) {
  Set_Option(easy, CURLOPT_HTTP_VERSION, version);
  const bool http1 = version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1;
  Set_Option(easy, CURLOPT_SSL_ENABLE_ALPN, http1 ? 0L : 1L);
}

// A larger receive buffer than libcurl's 16 KiB default takes a fast link in fewer system calls.
constexpr long RECEIVE_BUFFER_BYTES = 256 * 1024;
constexpr long MAX_REDIRECTS = 10;
constexpr std::string_view NAME_SAFE_PUNCTUATION = "-._~!$&'()*+,;=:@";

bool Is_Name_Safe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         NAME_SAFE_PUNCTUATION.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string Encode(std::string_view text, bool keep_slashes) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (Is_Name_Safe(byte) || (keep_slashes && c == '/')) {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
    }
  }
  return out;
}

// In active mode the program listens for the file's data connection, and whoever reaches that
// port first would hand over the file. Only a connection from the address that the control
// connection reached is taken; libcurl ends the request when this refuses.
int Accept_Only_From_Server(void* easy, curl_socket_t socket, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_ACCEPT) return CURL_SOCKOPT_OK;
  char* server_text = nullptr;
  if (curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_PRIMARY_IP, &server_text) !=
          CURLE_OK ||
      server_text == nullptr) {
    return CURL_SOCKOPT_ERROR;
  }
  return Peer_Has_Address(socket, server_text) ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}
}  // namespace

void Set_Handle_Options(CURL* easy, char* error_buffer) {
  Set_Option(easy, CURLOPT_ERRORBUFFER, error_buffer);
  // Time-outs must not be carried out with signals in a program that may use threads later.
  Set_Option(easy, CURLOPT_NOSIGNAL, 1L);
  Set_Option(easy, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES);
}

void Set_Proxy_Options(CURL* easy, const Internet_Session& session) {
  switch (session.Connection_Type()) {
    case 0:
      // libcurl reads http_proxy, ftp_proxy, all_proxy and no_proxy itself when no proxy is set.
      break;
    case 2:
      Set_Option(easy, CURLOPT_PROXY, session.Proxy().c_str());
      // The named proxy takes every request: an empty exception list also keeps libcurl from
      // reading no_proxy.
      Set_Option(easy, CURLOPT_NOPROXY, "");
      break;
    default:
      // An empty proxy makes libcurl ignore the environment's proxies too.
      Set_Option(easy, CURLOPT_PROXY, "");
      break;
  }
  if (!session.Proxy_User().empty()) {
    Set_Option(easy, CURLOPT_PROXYUSERNAME, session.Proxy_User().c_str());
    Set_Option(easy, CURLOPT_PROXYPASSWORD, session.Proxy_Password().c_str());
    // The first request goes without credentials; a 407 names the scheme they are sent in.
    Set_Option(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
  }
}

void Set_Timeout_Options(CURL* easy, const Internet_Session& session) {
  long seconds = session.Timeout_Seconds();
  Set_Option(easy, CURLOPT_CONNECTTIMEOUT, seconds);
  // "Stalled" is less than one byte a second for the whole period.
  Set_Option(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  Set_Option(easy, CURLOPT_LOW_SPEED_TIME, seconds);
}

void Set_Tls_Options(CURL* easy, const Internet_Session& session) {
  // libcurl's defaults, set all the same: nothing may turn them off.
  Set_Option(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  Set_Option(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  const Session_Options& options = session.Options();
  if (!options.ca_file.empty()) {
    Set_Option(easy, CURLOPT_CAINFO, To_System_Path(options.ca_file).c_str());
    // Debian's libcurl also reads the system's certificate directory; a private CA is trusted
    // instead of the system's, not beside it.
    Set_Option(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (!options.pinned_keys.empty()) {
    Set_Option(easy, CURLOPT_PINNEDPUBLICKEY, options.pinned_keys.c_str());
  }
}

bool Is_Key_Pin_List(std::string_view text) {
  constexpr std::string_view PREFIX = "sha256//";
  constexpr size_t DIGEST_CHARACTERS = 44;  // 32 bytes, padded
  for (;;) {
    const std::string_view pin = text.substr(0, text.find(';'));
    if (pin.size() != PREFIX.size() + DIGEST_CHARACTERS || pin.substr(0, PREFIX.size()) != PREFIX ||
        pin.back() != '=') {
      return false;
    }
    for (char c : pin.substr(PREFIX.size(), DIGEST_CHARACTERS - 1)) {
      const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
      if (!base64) return false;
    }
    if (pin.size() == text.size()) return true;
    text.remove_prefix(pin.size() + 1);
  }
}

void Set_Server_Login(CURL* easy, const std::string& user, const std::string& password) {
  Set_Option(easy, CURLOPT_USERNAME, user.c_str());
  Set_Option(easy, CURLOPT_PASSWORD, password.c_str());
}

const char* Redirect_Schemes(int url_kind) {
  switch (url_kind) {
    case URL_FTP:
      // An FTP location meets redirects only from an HTTP proxy that serves it.
      return "ftp";
    case URL_HTTPS:
      return "https";
    case URL_HTTP:
    default:
      return "http,https";
  }
}

void Set_Http_Form(CURL* easy, const Internet_Session& session, curl_slist* headers,
                   int url_kind) {
  Set_Http_Version(easy, CURL_HTTP_VERSION_1_0);
  // A header of the same name replaces libcurl's own "Accept: */*".
  Set_Option(easy, CURLOPT_HTTPHEADER, headers);
  // Without the option libcurl sends no User-Agent at all, which is what an empty agent means.
  if (!session.Agent().empty()) Set_Option(easy, CURLOPT_USERAGENT, session.Agent().c_str());
  Set_Option(easy, CURLOPT_FOLLOWLOCATION, 1L);
  Set_Option(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  Set_Option(easy, CURLOPT_REDIR_PROTOCOLS_STR, Redirect_Schemes(url_kind));
}

void Set_Range(CURL* easy, int64_t from, bool own_connection) {
  // A range of our own, not a resume: libcurl then hands over whatever the server answers,
  // and the caller judges the answer.
  const std::string range = std::to_string(from) + "-";
  Set_Option(easy, CURLOPT_RANGE, from > 0 ? range.c_str() : static_cast<const char*>(nullptr));
  Set_Http_Version(easy, from > 0 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_1_0);
  Set_Option(easy, CURLOPT_FRESH_CONNECT, from > 0 && own_connection ? 1L : 0L);
}

void Set_Ftp_Form(CURL* easy, const Internet_Session& session) {
  // Active mode: the server connects back to the address of the control connection.
  Set_Option(easy, CURLOPT_FTPPORT, "-");
  Set_Option(easy, CURLOPT_FTP_USE_EPRT, 1L);
  Set_Option(easy, CURLOPT_SOCKOPTFUNCTION, &Accept_Only_From_Server);
  Set_Option(easy, CURLOPT_SOCKOPTDATA, static_cast<void*>(easy));
  Set_Option(easy, CURLOPT_TRANSFERTEXT, 0L);
  // Each command names the file by its full path, as the location's paths are absolute.
  Set_Option(easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
  long seconds = session.Timeout_Seconds();
  Set_Option(easy, CURLOPT_ACCEPTTIMEOUT_MS, seconds * 1000);
  Set_Option(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds);
}

Curl_Slist Request_Headers(Freshness freshness, bool keep_alive, const std::string& if_range) {
  std::string lines[5];
  size_t count = 0;
  lines[count++] = "Accept: application/octet-stream";
  // HTTP/1.0 closes after each answer unless asked; the request line stays HTTP/1.0. A request
  // for a part is HTTP/1.1, which keeps the connection unless told.
  if (keep_alive) {
    lines[count++] = "Connection: keep-alive";
  } else if (!if_range.empty()) {
    lines[count++] = "Connection: close";
  }
  switch (freshness) {
    case FRESH_REVALIDATE:
      lines[count++] = "Cache-Control: max-age=0";
      break;
    case FRESH_RELOAD:
      // Pragma for HTTP/1.0 caches, which know no Cache-Control.
      lines[count++] = "Cache-Control: no-cache";
      lines[count++] = "Pragma: no-cache";
      break;
    case FRESH_CACHEABLE:
      break;
  }
  if (!if_range.empty()) lines[count++] = "If-Range: " + if_range;
  Curl_Slist headers;
  for (size_t i = 0; i < count; ++i) {
    // The list keeps its head; only the first line makes one.
    curl_slist* head = curl_slist_append(headers.get(), lines[i].c_str());
    if (head == nullptr) throw Internet_Error("cannot start the internet client", "out of memory");
    if (head != headers.get()) headers.reset(head);
  }
  return headers;
}

std::string Percent_Encode_Name(std::string_view name) { return Encode(name, false); }

int Get_Request_File_Time(CURL* easy, SYSTEMTIME& time) {
  curl_off_t modified = -1;
  if (curl_easy_getinfo(easy, CURLINFO_FILETIME_T, &modified) != CURLE_OK || modified < 0) {
    return -1;
  }
  time = Unix_To_Utc_System_Time(static_cast<time_t>(modified));
  return 0;
}

std::string Remote_Path(const std::string& remote_dir, const std::string& name) {
  if (name.compare(0, remote_dir.size(), remote_dir) == 0) {
    return remote_dir + Percent_Encode_Name(std::string_view(name).substr(remote_dir.size()));
  }
  std::string path = Encode(name, true);
  if (path.empty() || path[0] != '/') path.insert(0, 1, '/');
  return path;
}
