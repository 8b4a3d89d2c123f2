/*
 * Splits paths through std::filesystem; a trailing slash leaves no filename, so "/a/" has the
 * parent "/a" and the last component ".".
 */
#include <filesystem>

#include "platform/paths.h"

size_t Root_Length(const std::string& path) { return !path.empty() && path[0] == '/' ? 1 : 0; }

std::string Parent_Path(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

std::string Last_Component(const std::string& path) {
  const std::filesystem::path full(path);
  return full.has_filename() ? full.filename().string() : ".";
}
