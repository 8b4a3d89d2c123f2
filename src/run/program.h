// The program's version and built-in update location, shared by the banner, the help text and
// the run report.
#pragma once

inline constexpr const char* Program_Version = "0.3c";
inline constexpr const char* Default_Update_Url = "http://update.norvane.example/free/windows";
