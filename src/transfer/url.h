// Kinds of update location, their normal form, and the built-in user-agent texts.
#pragma once

#include <string>

inline constexpr int URL_FTP = 1;
inline constexpr int URL_HTTP = 3;
inline constexpr int URL_HTTPS = 4;
inline constexpr int URL_PATH = 300;

// URL_PATH for "\\" or ":\" anywhere, else URL_HTTP for "http://", else URL_HTTPS for
// "https://", else URL_FTP for "ftp://", else URL_PATH for a text beginning with "/", else -1.
// Case-sensitive.
int Get_Url_Kind(const std::string& text);

// Trims `text` and gives it its trailing separator: "/" for HTTP, HTTPS and FTP, "\" for a path.
void Normalize_Url(std::string& text);

// The built-in agent texts, entries 1 to 7; entry 0 is unused.
extern const char* const User_Agent_Table[8];

// `url` with the password of its user information shown as "***", for printing: whatever the
// password holds and wherever the text fails to parse. `url` itself when it holds none.
std::string Redact_Url(const std::string& url);
