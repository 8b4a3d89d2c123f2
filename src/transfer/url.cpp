#include "transfer/url.h"

#include <algorithm>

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
  if (text.find("https://") != std::string::npos) return URL_HTTPS;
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
    case URL_HTTPS:
      if (text.empty() || text.back() != '/') text += '/';
      break;
    case URL_PATH:
      if (text.empty() || text.back() != '\\') text += '\\';
      break;
    default:
      break;
  }
}

// A password may hold any character when the location was typed without percent-encoding, so
// the text is read the way that hides the most: a user name follows a scheme's ":" and its
// slashes and runs to the next ":" (it holds none of ":/?#"); the password runs from there to
// the last "@" of the whole text. A location with a port and an "@" in its path reads the same
// way and is masked too. A colon that opens a "://" of its own ("http://HTTP://user:pw@host/")
// is taken for a password's start only when no other colon qualifies, since it is far more
// often a nested scheme.
std::string Redact_Url(const std::string& url) {
  const size_t at = url.rfind('@');
  if (at == std::string::npos) return url;
  size_t password_colon = std::string::npos;
  size_t scheme_colon = std::string::npos;
  for (size_t marker = url.find(":/"); marker != std::string::npos && marker < at;
       marker = url.find(":/", marker + 1)) {
    const size_t user = url.find_first_not_of('/', marker + 1);
    const size_t colon = user == std::string::npos ? user : url.find_first_of(":/?#", user);
    if (colon == std::string::npos || colon >= at || url[colon] != ':') continue;
    if (url.compare(colon, 3, "://") != 0) {
      password_colon = std::min(password_colon, colon);
    } else {
      scheme_colon = std::min(scheme_colon, colon);
    }
  }
  const size_t colon = password_colon != std::string::npos ? password_colon : scheme_colon;
  if (colon == std::string::npos) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}
