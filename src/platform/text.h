// Small text helpers shared by every layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Removes leading and trailing white space (space, tab, LF, VT, FF, CR) in place.
void Trim(std::string& text);

// Returns a copy with the ASCII letters A-Z turned into a-z; other bytes stay as they are.
std::string Lower_Ascii(std::string_view text);

// Returns `path` with every backslash turned into a slash on POSIX, unchanged on Windows. The
// program builds its paths with backslashes; this is applied only where a path is handed to a
// system call.
std::string To_System_Path(std::string_view path);

// Returns the decimal text of `value`.
std::string Decimal(long long value);

// Reads `text` as a decimal number of at most 18 digits, nothing else (no sign, no blanks), into
// `out`. False, leaving `out`, for any other text.
bool Parse_Decimal(std::string_view text, int64_t& out);
