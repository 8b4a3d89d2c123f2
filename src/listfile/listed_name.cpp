#include "listfile/listed_name.h"

namespace {
bool Is_Control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}
}  // namespace

bool Is_Unsafe_Name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return true;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || Is_Control(c)) return true;
  }
  return false;
}

std::string Printable_Name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (Is_Control(c)) c = '?';
  }
  return out;
}
