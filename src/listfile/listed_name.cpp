/*
 * Refuses the empty name and the two dot names itself, leaves other names to the platform check,
 * and masks control bytes for printing.
 */
#include "listfile/listed_name.h"

#include "platform/paths.h"

namespace {
bool Is_Control(char c) {
  // Where char is signed, bytes from 0x80 up would otherwise compare as below 0x20.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}
}  // namespace

bool Is_Unsafe_Name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return true;
  return Is_Unsafe_System_Name(name);
}

std::string Printable_Name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (Is_Control(c)) c = '?';
  }
  return out;
}
