// The syntax of system paths (To_System_Path, text.h, makes them from the program's spelling).
#pragma once

#include <cstddef>
#include <string>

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
