/*
 * Takes Windows paths apart as text, without asking the file system, and judges whether a single
 * name can be used as it stands. Root_Length finds the prefix that must stay whole, and
 * Parent_Path and Last_Component scan back from the end but never into that root. The name check
 * works on wide characters and ends with the device names.
 */
#include "platform/paths.h"

#include <cwctype>

#include "platform/win32.h"

namespace {

bool Is_Separator(char c) { return c == '\\' || c == '/'; }

// Where the component that begins at `from` ends.
size_t Component_End(const std::string& path, size_t from) {
  while (from < path.size() && !Is_Separator(path[from])) ++from;
  return from;
}

bool Is_Letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The base of a name, before its first dot and without the blanks before that, in capitals.
std::wstring Device_Base(std::wstring_view name) {
  std::wstring base(name.substr(0, name.find(L'.')));
  while (!base.empty() && base.back() == L' ') base.pop_back();
  for (wchar_t& c : base) c = static_cast<wchar_t>(std::towupper(c));
  return base;
}

// An extension does not free a device name: "nul.txt" and "com1 .log" reduce to "NUL" and "COM1"
// and both match, while "COM10" has five characters and does not.
bool Is_Device_Name(std::wstring_view name) {
  const std::wstring base = Device_Base(name);
  if (base == L"CON" || base == L"PRN" || base == L"AUX" || base == L"NUL" ||
      base == L"CONIN$" || base == L"CONOUT$") {
    return true;
  }
  if (base.size() != 4 || (base.compare(0, 3, L"COM") != 0 && base.compare(0, 3, L"LPT") != 0)) {
    return false;
  }
  const wchar_t digit = base[3];
  // The superscript digits count as digits here too.
  return (digit >= L'0' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' ||
         digit == L'\u00B3';
}

}  // namespace

size_t Root_Length(const std::string& path) {
  if (path.size() >= 2 && Is_Separator(path[0]) && Is_Separator(path[1])) {
    size_t at = 2;
    // \\?\C:\ and \\.\C:\ are drives written as devices; \\?\UNC\server\share\ a share.
    if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && Is_Separator(path[3])) {
      at = 4;
      if (path.size() >= at + 2 && Is_Letter(path[at]) && path[at + 1] == ':') {
        at += 2;
        return at < path.size() && Is_Separator(path[at]) ? at + 1 : at;
      }
      const size_t unc = Component_End(path, at);
      if (path.compare(at, unc - at, "UNC") != 0) return unc < path.size() ? unc + 1 : unc;
      // Steps past the separator after "UNC", so server and share are read as in a plain share
      // path. For a bare "\\?\UNC" this lies one past the end; Component_End then returns it
      // unchanged and the next test gives the whole length.
      at = unc + 1;
    }
    const size_t server = Component_End(path, at);
    if (server >= path.size()) return path.size();
    const size_t share = Component_End(path, server + 1);
    // In "\\server\share\dir" the server ends at 8 and the share at 14, so the root is 15 long.
    return share < path.size() ? share + 1 : share;
  }
  if (path.size() >= 2 && Is_Letter(path[0]) && path[1] == ':') {
    // "C:\a" has a root of 3, "C:a" one of 2.
    return path.size() >= 3 && Is_Separator(path[2]) ? 3 : 2;
  }
  return !path.empty() && Is_Separator(path[0]) ? 1 : 0;
}

std::string Parent_Path(const std::string& path) {
  const size_t root = Root_Length(path);
  size_t end = path.size();
  while (end > root && Is_Separator(path[end - 1])) --end;
  size_t slash = end;
  while (slash > root && !Is_Separator(path[slash - 1])) --slash;
  // One component after the root: "C:\a" gives "C:\", and a lone "a", whose root is 0, gives "".
  if (slash <= root) return path.substr(0, root);
  while (slash > root && Is_Separator(path[slash - 1])) --slash;
  return path.substr(0, slash);
}

std::string Last_Component(const std::string& path) {
  const size_t root = Root_Length(path);
  if (path.size() <= root || Is_Separator(path.back())) return ".";
  size_t slash = path.size();
  while (slash > root && !Is_Separator(path[slash - 1])) --slash;
  return path.substr(slash);
}

bool Is_Unsafe_System_Name(std::string_view name) {
  std::wstring wide;
  // A name that cannot be converted, or is empty, is refused, which also lets back() be called
  // below.
  if (!Ansi_To_Wide(name, wide) || wide.empty()) return true;
  for (wchar_t c : wide) {
    if (c < 0x20 || c == 0x7F || (c >= 0xF000 && c <= 0xF0FF)) return true;
    if (std::wstring_view(L"/\\:<>\"|?*").find(c) != std::wstring_view::npos) return true;
  }
  // Windows drops a trailing dot or blank when it parses a path: "a." would be "a".
  if (wide.back() == L'.' || wide.back() == L' ') return true;
  return Is_Device_Name(wide);
}
