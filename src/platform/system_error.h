// The program's numbers for why a call of the system failed, and their words.
//
// They are errno values on every platform, so that the layers above test them by their POSIX
// names (ENOENT, EEXIST, EXDEV ...). The Windows side gives the errno value for each condition
// the program tells apart, and carries any other Windows error as WINDOWS_ERROR_BASE plus its
// own number, whose words are then the system's own.
#pragma once

#include <string>

inline constexpr int WINDOWS_ERROR_BASE = 0x100000;

// The system's reason for `error`, as strerror gives it on POSIX.
std::string System_Error_Text(int error);
