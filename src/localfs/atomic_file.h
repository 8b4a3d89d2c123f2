// Replacing a small file in one step, for files that must never be seen half-written.
#pragma once

#include <string>
#include <string_view>

// Ends the name of the temporary file that Write_File_Atomically writes beside its target.
inline constexpr std::string_view ATOMIC_TEMP_SUFFIX = ".norvane-tmp";

// True when `name` is one that Write_File_Atomically gives the temporary file beside a target
// named `target` (its last component): what a write cut short by a crash can leave.
bool Is_Atomic_Temp_Name(std::string_view name, std::string_view target);

// Puts `content` at `path` (the program's spelling, backslashes allowed) so that `path` is, at
// every moment and after a crash, its old file or the new one, whole: the bytes go to a new
// file beside it, created with `mode` (less the umask) and synced to the disk, which is then
// renamed over `path`, and the directory is synced. Throws Local_File_Error naming `path` when
// any step fails; the old file is untouched then and the temporary file removed.
void Write_File_Atomically(const std::string& path, std::string_view content, unsigned mode = 0644);
