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

bool Is_Unsafe_System_Name(std::string_view name) {
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}
