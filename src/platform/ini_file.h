// Reader for the settings file, with the semantics of the platform's initialisation-file reader.
#pragma once

#include <string>
#include <vector>

// The value of `key` in `section` of the file at `path` (backslashes become slashes at the
// system call), cut to 299 characters.
// Section and key names match without regard to ASCII letter case; the first occurrence of a
// section, and of a key within it, counts. The value is trimmed of blanks and tabs, loses one
// pair of matching quotes, and ends at a NUL byte. A missing file, section or key, a path that
// is no regular file, and a file that cannot be read give "".
std::string Get_Private_Profile_String(const std::string& section, const std::string& key,
                                       const std::string& path);

enum Profile_Line_Kind { PROFILE_BLANK, PROFILE_SECTION, PROFILE_KEY, PROFILE_COMMENT, PROFILE_OTHER };

// One line of a settings file as the reader above sees it.
struct Profile_Line {
  Profile_Line_Kind kind = PROFILE_BLANK;
  int number = 0;              // 1 for the first line; 0 where the system's reader gives none
  std::string name;            // of a section or key; the text of an ignored line
  bool name_too_long = false;  // so long that no lookup ever matches it
  std::string value;           // of a key, as Get_Private_Profile_String gives it
  bool value_cut = false;      // longer than the reader takes
};

// Every line of the file at `path` that is not blank, in order, read exactly as
// Get_Private_Profile_String reads it (repeated sections and keys included, which that reader
// never reaches). False when the file cannot be read.
bool List_Profile(const std::string& path, std::vector<Profile_Line>& lines);
