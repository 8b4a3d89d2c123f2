/*
 * Trims, lowers and parses text by fixed byte ranges, so that no locale setting changes a result.
 */
#include "platform/text.h"

#include <algorithm>
#include <charconv>

namespace {
// isspace would follow the locale, and it is undefined for a negative char.
bool Is_White(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

void Trim(std::string& text) {
  size_t end = text.size();
  while (end > 0 && Is_White(text[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && Is_White(text[begin])) ++begin;
  // The tail goes first, because cutting the front would shift `end`. A text of white space alone
  // has `end` 0 and becomes empty.
  text.erase(end);
  text.erase(0, begin);
}

std::string Lower_Ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string To_System_Path(std::string_view path) {
  std::string out(path);
#ifndef _WIN32
  // Windows takes either separator itself.
  std::replace(out.begin(), out.end(), '\\', '/');
#endif
  return out;
}

std::string Decimal(long long value) { return std::to_string(value); }

bool Parse_Decimal(std::string_view text, int64_t& out) {
  // from_chars alone would take a minus sign; 18 digits always fit.
  if (text.empty() || text.size() > 18 || text[0] < '0' || text[0] > '9') return false;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first byte that is no digit, so "12a" leaves `end` short and is
  // refused.
  if (error != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}
