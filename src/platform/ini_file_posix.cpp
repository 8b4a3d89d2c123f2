#include "platform/ini_file.h"

std::string Get_Private_Profile_String(const std::string& section, const std::string& key,
                                       const std::string& path) {
  return Scan_Profile_String(section, key, path);
}
