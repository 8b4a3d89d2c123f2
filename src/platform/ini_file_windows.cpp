#include "platform/ini_file.h"

#include <windows.h>

std::string Get_Private_Profile_String(const std::string& section, const std::string& key,
                                       const std::string& path) {
  if (path.empty()) return "";
  // A name without a directory would be looked for in the Windows directory, not here.
  const std::string file =
      path.find_first_of("\\/:") == std::string::npos ? ".\\" + path : path;
  // The design's buffer of 300: a longer value comes cut to 299 characters.
  char value[300] = "";
  GetPrivateProfileStringA(section.c_str(), key.c_str(), "", value, sizeof value, file.c_str());
  return value;
}
