#include "transfer/connect.h"

#include <cstdlib>

#include "transfer/curl_handles.h"
#include "transfer/ftp_source.h"
#include "transfer/http_source.h"
#include "transfer/path_source.h"
#include "transfer/url.h"

namespace {
// The limits of the platform's URL parser, in characters.
constexpr size_t MAX_HOST = 256;
constexpr size_t MAX_URL_PATH = 2048;
constexpr size_t MAX_USER_INFO = 128;


// One part of a parsed URL: "" when the URL has none.
bool Get_Part(CURLU* url, CURLUPart part, unsigned flags, std::string& out) {
  char* text = nullptr;
  CURLUcode result = curl_url_get(url, part, &text, flags);
  Curl_Text owner(text);
  if (result != CURLUE_OK) {
    out.clear();
    // A part the URL lacks is not an error; anything else is.
    return result == CURLUE_NO_USER || result == CURLUE_NO_PASSWORD ||
           result == CURLUE_NO_PORT || result == CURLUE_NO_QUERY;
  }
  out = text;
  return true;
}


int Service_Of(const std::string& scheme) {
  if (scheme == "http") return URL_HTTP;
  if (scheme == "https") return URL_HTTPS;
  if (scheme == "ftp") return URL_FTP;
  return 0;
}

// The one place where the run's options become what a session carries.
Session_Options Session_Options_Of(const Run_Options& options,
                                   std::chrono::steady_clock::time_point run_deadline) {
  Session_Options session;
  session.agent = options.AgentText;
  session.connection_type = options.ConnectionType;
  session.proxy = options.Proxy;
  session.proxy_user = options.User;
  session.proxy_password = options.Password;
  session.keep_alive = options.KeepAlive;
  session.ca_file = options.CaFile;
  session.pinned_keys = options.PinnedKeys;
  session.min_rate = options.MinRate;
  session.run_deadline = run_deadline;
  session.run_deadline_seconds = options.RunDeadline;
  return session;
}

int Fail(Dual_Output& out, const char* message) {
  out.Text(message).End_Line();
  return -1;
}
}  // namespace

// Splits `text` the way the platform's parser does: host, port (the scheme's default when the
// URL names none), the user information decoded, and the path with its query as the object.
// Blanks and bytes outside ASCII are percent-encoded first. Returns false when the text is
// no URL or a part is over its limit.
bool Split_Url(const std::string& text, Url_Parts& parts) {
  Curl_Url url(curl_url());
  if (!url) return false;
  // Any scheme parses, so that a text like "gopher://x/http://" is told apart from a broken one.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK) {
    return false;
  }
  std::string raw_user;
  std::string raw_password;
  std::string port;
  std::string query;
  if (!Get_Part(url.get(), CURLUPART_SCHEME, 0, parts.scheme) ||
      !Get_Part(url.get(), CURLUPART_HOST, 0, parts.host) ||
      !Get_Part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, port) ||
      !Get_Part(url.get(), CURLUPART_USER, 0, raw_user) ||
      !Get_Part(url.get(), CURLUPART_PASSWORD, 0, raw_password) ||
      !Get_Part(url.get(), CURLUPART_USER, CURLU_URLDECODE, parts.user) ||
      !Get_Part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE, parts.password) ||
      !Get_Part(url.get(), CURLUPART_PATH, 0, parts.path) ||
      !Get_Part(url.get(), CURLUPART_QUERY, 0, query)) {
    return false;
  }
  // libcurl takes "http:///dir" as the host "dir"; a URL without a host is no location.
  if (text.compare(parts.scheme.size(), 4, ":///") == 0) return false;
  if (!query.empty()) parts.path += "?" + query;
  if (parts.path.empty()) parts.path = "/";
  if (parts.host.empty() || parts.host.size() > MAX_HOST || parts.path.size() > MAX_URL_PATH ||
      raw_user.size() > MAX_USER_INFO || raw_password.size() > MAX_USER_INFO) {
    return false;
  }
  // curl_url has checked the port already (digits, at most 65535); a scheme without a default
  // port gives none.
  parts.port = port.empty() ? 0 : static_cast<uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
  return true;
}

std::string Normalized_Location(const std::string& location) {
  std::string text = location;
  if (Get_Url_Kind(text) == -1) text.insert(0, "http://");
  Normalize_Url(text);
  return text;
}

const char* Open_Location(const std::string& normalized, const Run_Options& options,
                          Connected_Location& connected,
                          std::chrono::steady_clock::time_point run_deadline) {
  // An earlier attempt's source goes before its session.
  connected.source.reset();
  connected = Connected_Location();
  connected.location = normalized;
  connected.session =
      std::make_unique<Internet_Session>(Session_Options_Of(options, run_deadline));

  if (Get_Url_Kind(normalized) == URL_PATH) {
    connected.service = URL_PATH;
    connected.host = normalized;
    connected.remote_dir = normalized;
    connected.source = std::make_unique<Path_Source>(normalized);
    return nullptr;
  }

  Url_Parts parts;
  if (!Split_Url(normalized, parts)) return "Error: URL Parse Error";
  connected.service = Service_Of(parts.scheme);
  connected.host = parts.host;
  connected.port = parts.port;
  connected.user = parts.user;
  connected.password = parts.password;
  connected.remote_dir = parts.path;
  const Internet_Session& session = *connected.session;
  switch (connected.service) {
    case URL_HTTP:
    case URL_HTTPS:
      connected.source =
          std::make_unique<Http_Source>(session, parts.host, parts.port, parts.user,
                                        parts.password, parts.path, connected.service);
      return nullptr;
    case URL_FTP:
      connected.source = std::make_unique<Ftp_Source>(session, parts.host, parts.port, parts.user,
                                                      parts.password, parts.path);
      return nullptr;
    default:
      return "Error: Not HTTP or FTP type";
  }
}

int Connect_Server(const std::string& location, const Run_Options& options, Dual_Output& out,
                   Connected_Location& connected,
                   std::chrono::steady_clock::time_point run_deadline) {
  const std::string text = Normalized_Location(location);
  out.Text("Update from ").Text(Redact_Url(text)).End_Line();
  if (const char* error = Open_Location(text, options, connected, run_deadline)) {
    return Fail(out, error);
  }
  return 0;
}
