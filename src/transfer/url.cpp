#include "transfer/url.h"

#include "platform/text.h"

const char* const User_Agent_Table[8] = {
    "",
    "Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)",
    "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; .NET CLR 1.0.3705; .NET CLR 1.1.4322)",
    "Opera/7.5 (Windows NT 5.1; U)  [en]",
    "Mozilla/5.0 (Windows; U; Windows NT 5.0; ru-RU; rv:1.7.5) Gecko/20041108 Firefox/1.0",
    "Mozilla/4.78 [en] (Windows NT 5.0; U)",
    "Mozilla/5.0 (Macintosh; U; PPC Mac OS X; en-US) AppleWebKit/125.4 (KHTML, like Gecko) "
    "Safari/125.9",
    "Mozilla/5.0 (compatible; Konqueror/3.2; Linux) (KHTML, like Gecko)",
};

int Get_Url_Kind(const std::string& text) {
  if (text.find("\\\\") != std::string::npos || text.find(":\\") != std::string::npos) {
    return URL_PATH;
  }
  if (text.find("http://") != std::string::npos) return URL_HTTP;
  if (text.find("ftp://") != std::string::npos) return URL_FTP;
  // Here an absolute directory (a mounted share, say) is a location of its own.
  if (!text.empty() && text[0] == '/') return URL_PATH;
  return -1;
}

void Normalize_Url(std::string& text) {
  Trim(text);
  switch (Get_Url_Kind(text)) {
    case URL_FTP:
    case URL_HTTP:
      if (text.empty() || text.back() != '/') text += '/';
      break;
    case URL_PATH:
      if (text.empty() || text.back() != '\\') text += '\\';
      break;
    default:
      break;
  }
}

std::string Redact_Url(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t authority = scheme + 3;
  size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string::npos) authority_end = url.size();
  // The last "@" of the authority ends the user information; a password may hold "@" itself.
  size_t at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at == std::string::npos || at < authority) return url;
  size_t colon = url.find(':', authority);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}
