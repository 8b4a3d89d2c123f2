// Reader for the settings file, with the semantics of the platform's initialisation-file reader.
#pragma once

#include <string>

// The value of `key` in `section` of the file at `path` (backslashes become slashes at the
// system call), cut to 299 characters.
// Section and key names match without regard to ASCII letter case; the first occurrence of a
// section, and of a key within it, counts. The value is trimmed of blanks and tabs, loses one
// pair of matching quotes, and ends at a NUL byte. A missing file, section or key, a path that
// is no regular file, and a file that cannot be read give "".
std::string Get_Private_Profile_String(const std::string& section, const std::string& key,
                                       const std::string& path);
