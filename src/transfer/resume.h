// What a later run needs to continue a partial download, kept in a note beside it in TempDir.
#pragma once

#include <string>
#include <string_view>

#include "transfer/file_source.h"

struct Resume_Note {
  std::string list;  // the list file's SHA-256 (hex) when the download began
  File_Version version;
};

// The note's name beside the file `name`: ":" cannot stand in a name the run fetches, so no
// listed file can have it. Some file systems (FAT) refuse the name; the file is then fetched
// without a note.
std::string Resume_Note_Name(const std::string& name);

// The note as text, one "key value" line each. Empty for a version whose texts hold line ends
// or other control characters, which cannot be written down.
std::string Format_Resume_Note(const Resume_Note& note);
// Reads a text that Format_Resume_Note wrote. False, `out` untouched, for any other text.
bool Parse_Resume_Note(std::string_view text, Resume_Note& out);

// The version proves that a later request still gets the same file: a strong ETag or a
// Last-Modified date (HTTP), or a size and time (FTP, directories); and the server serves parts.
bool Can_Prove(const File_Version& version);
