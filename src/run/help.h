// The texts of "-h" / "--help" and "--version", written to standard output alone: no banner,
// no log.
#pragma once

#include <ostream>

// The usage text: every switch, the settings sections, where the settings file and the log are
// looked up, the default location, and each exit status in one line.
void Print_Help(std::ostream& out);

// The program's name and version, one line.
void Print_Version(std::ostream& out);
