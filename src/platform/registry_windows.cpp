#include "platform/registry.h"

#include <windows.h>

#include <string_view>

namespace {

struct Root {
  std::string_view name;
  HKEY key;
};

// The key `path` begins with, and the rest of it behind the backslash.
bool Split_Root(const std::string& path, HKEY& root, std::string& rest) {
  static const Root ROOTS[] = {
      {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {"HKLM", HKEY_LOCAL_MACHINE},
      {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},   {"HKCU", HKEY_CURRENT_USER},
      {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},   {"HKEY_USERS", HKEY_USERS},
      {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG}};
  const size_t slash = path.find('\\');
  const std::string_view first = std::string_view(path).substr(0, slash);
  for (const Root& candidate : ROOTS) {
    if (CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, first.data(),
                       static_cast<int>(first.size()), candidate.name.data(),
                       static_cast<int>(candidate.name.size())) == CSTR_EQUAL) {
      root = candidate.key;
      rest = slash == std::string::npos ? "" : path.substr(slash + 1);
      return true;
    }
  }
  return false;
}

enum View_Answer { VALUE_READ, VALUE_ABSENT, VALUE_UNUSABLE };

// The value in one view of the registry: the 32-bit or the 64-bit one.
View_Answer Read_In_View(HKEY root, const std::string& key_path, const std::string& value_name,
                         REGSAM view, std::string& out) {
  HKEY key = nullptr;
  // Read only: the run never changes the registry.
  const LSTATUS opened = RegOpenKeyExA(root, key_path.c_str(), 0, KEY_QUERY_VALUE | view, &key);
  if (opened != ERROR_SUCCESS) return VALUE_ABSENT;
  // As the design reads it: at most 1023 characters and their NUL.
  char text[1024];
  DWORD size = sizeof text;
  // A string value only, as the design reads it: an expandable one is another type.
  const LSTATUS read = RegGetValueA(key, nullptr, value_name.c_str(),
                                    RRF_RT_REG_SZ | RRF_NOEXPAND, nullptr, text, &size);
  RegCloseKey(key);
  if (read == ERROR_FILE_NOT_FOUND) return VALUE_ABSENT;
  if (read != ERROR_SUCCESS) return VALUE_UNUSABLE;
  out = text;
  return VALUE_READ;
}

}  // namespace

std::string Read_Registry_String(const std::string& key_path, const std::string& value_name) {
  HKEY root = nullptr;
  std::string rest;
  if (!Split_Root(key_path, root, rest)) return "";
  // The 32-bit view first: the product's own updater, a 32-bit program, writes there (under
  // WOW6432Node as a 64-bit program sees it); the 64-bit view only when it holds no value.
  for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    std::string value;
    switch (Read_In_View(root, rest, value_name, view, value)) {
      case VALUE_READ:
        return value;
      case VALUE_UNUSABLE:
        // Another type, or longer than the design reads: the empty text, as with no value.
        return "";
      case VALUE_ABSENT:
        break;
    }
  }
  return "";
}
