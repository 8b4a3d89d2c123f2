// The files a run writes at its end for whoever started it (-rp FILE, -mt FILE): standard
// output for "-", else a regular file replaced whole. Nothing else is ever replaced: as root, a
// rename over /dev/null or a link such as /dev/stdout would break the system.
#pragma once

#include <string>
#include <string_view>

// "-": the file is standard output.
inline constexpr std::string_view STANDARD_OUTPUT_NAME = "-";

// Why `path` (the program's spelling) cannot take such a file: "" for "-", a regular file or a
// name that does not exist yet; otherwise what stands there, as "a symbolic link, not a
// regular file".
std::string Output_File_Refusal(const std::string& path);

// Writes `content` to `path`: to standard output for "-", else atomically beside it and
// renamed over it, after the same check once more. Throws Local_File_Error naming `path`.
void Write_Output_File(const std::string& path, std::string_view content);

// The text of the regular file at `path` when it is at most `max` bytes; "" otherwise.
std::string Read_Small_File(const std::string& path, size_t max);
