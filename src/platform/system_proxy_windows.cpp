#include "platform/system_proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace {

// The proxy and the exceptions of the system's settings: the user's, else the machine's.
bool System_Proxy(std::wstring& proxy, std::wstring& bypass) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&user)) {
    if (user.lpszProxy != nullptr) proxy = user.lpszProxy;
    if (user.lpszProxyBypass != nullptr) bypass = user.lpszProxyBypass;
    GlobalFree(user.lpszProxy);
    GlobalFree(user.lpszProxyBypass);
    GlobalFree(user.lpszAutoConfigUrl);
    if (!proxy.empty()) return true;
    bypass.clear();
  }
  // A task running as SYSTEM has no settings of a user of its own: the machine's.
  WINHTTP_PROXY_INFO machine{};
  if (WinHttpGetDefaultProxyConfiguration(&machine)) {
    if (machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && machine.lpszProxy != nullptr) {
      proxy = machine.lpszProxy;
      if (machine.lpszProxyBypass != nullptr) bypass = machine.lpszProxyBypass;
    }
    GlobalFree(machine.lpszProxy);
    GlobalFree(machine.lpszProxyBypass);
  }
  return !proxy.empty();
}

std::vector<std::string> Split(const std::string& text, std::string_view separators) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find_first_of(separators, at);
    const std::string part = text.substr(at, end == std::string::npos ? end : end - at);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return parts;
}

bool Is_Set(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  if (value == nullptr && upper != nullptr) value = std::getenv(upper);
  return value != nullptr;
}

void Set_If_Unset(const char* lower, const char* upper, const std::string& value) {
  if (value.empty() || Is_Set(lower, upper)) return;
  _putenv_s(lower, value.c_str());
}

// An entry of the exception list in the internet client's form: "*.example.com" a domain,
// "10.*" or "10.1.*" an address range; "<local>" the names without a dot, which it cannot say,
// so the loopback addresses stand in for it. "" for a form it has none of.
std::string No_Proxy_Entry(const std::string& entry) {
  if (entry == "<local>") return "localhost,127.0.0.1,::1";
  if (entry == "*") return "*";
  if (entry.rfind("*.", 0) == 0 && entry.find('*', 1) == std::string::npos) return entry.substr(1);
  if (entry.size() > 2 && entry.compare(entry.size() - 2, 2, ".*") == 0) {
    std::vector<std::string> octets = Split(entry.substr(0, entry.size() - 2), ".");
    if (octets.empty() || octets.size() > 3) return "";
    for (const std::string& octet : octets) {
      if (octet.find_first_not_of("0123456789") != std::string::npos) return "";
    }
    std::string range;
    for (size_t i = 0; i < 4; ++i) range += (i > 0 ? "." : "") + (i < octets.size() ? octets[i] : "0");
    return range + "/" + std::to_string(octets.size() * 8);
  }
  return entry.find('*') == std::string::npos ? entry : "";
}

}  // namespace

void Adopt_System_Proxy() {
  std::wstring wide_proxy;
  std::wstring wide_bypass;
  if (!System_Proxy(wide_proxy, wide_bypass)) return;
  const std::string proxy = Wide_To_Ansi(wide_proxy);
  // "host:port" for every scheme, or "http=host:port;https=...;ftp=...;socks=...".
  std::string http;
  std::string https;
  std::string ftp;
  std::string socks;
  for (const std::string& part : Split(proxy, "; ")) {
    const size_t equals = part.find('=');
    if (equals == std::string::npos) {
      http = https = ftp = part;
      continue;
    }
    const std::string scheme = part.substr(0, equals);
    const std::string server = part.substr(equals + 1);
    if (scheme == "http") http = server;
    if (scheme == "https") https = server;
    if (scheme == "ftp") ftp = server;
    if (scheme == "socks") socks = "socks4://" + server;
  }
  Set_If_Unset("http_proxy", nullptr, http);
  Set_If_Unset("https_proxy", "HTTPS_PROXY", https);
  Set_If_Unset("ftp_proxy", "FTP_PROXY", ftp);
  Set_If_Unset("all_proxy", "ALL_PROXY", socks);
  std::string no_proxy;
  for (const std::string& entry : Split(Wide_To_Ansi(wide_bypass), "; \t\r\n")) {
    const std::string converted = No_Proxy_Entry(entry);
    if (converted.empty()) continue;
    no_proxy += (no_proxy.empty() ? "" : ",") + converted;
  }
  Set_If_Unset("no_proxy", "NO_PROXY", no_proxy);
}
