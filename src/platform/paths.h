// The syntax of system paths (To_System_Path, text.h, makes them from the program's spelling).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The characters that separate a system path's components.
#ifdef _WIN32
inline constexpr const char* PATH_SEPARATORS = "\\/";
#else
inline constexpr const char* PATH_SEPARATORS = "/";
#endif

// The length of the root that begins `path`: "/" on POSIX; on Windows a drive ("C:\", "C:"),
// a share ("\\server\share\") or a device path ("\\?\C:\"), separator included. 0 for a
// relative path.
size_t Root_Length(const std::string& path);

// The directory that holds `path`, as std::filesystem gives it ("" for a single name; the root
// itself for the root); and the last component of `path`, "." for a root or a path ending in a
// separator.
std::string Parent_Path(const std::string& path);
std::string Last_Component(const std::string& path);

// The system's part of the check of listed names (listfile/listed_name.h), for a name that is
// not empty, "." or "..": true when a character of it cannot stand in a name joined to a
// directory. POSIX: "/", "\", ":" or a control character (below 0x20, or 0x7F). Windows reads
// the name as bytes of the ANSI code page and also refuses what it cannot hold or would take
// for something else: a byte sequence the code page has no character for; the characters
// < > " | ? * and U+F000 to U+F0FF (which tools sharing a disk with POSIX systems, and this
// program's own notes, put in place of those); a trailing dot or blank; and the device names
// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0 to COM9 and LPT0 to LPT9 (with the superscript
// digits 1 to 3 too), in any letter case, also with an extension.
bool Is_Unsafe_System_Name(std::string_view name);
