// The check of a configuration (-ck, --check): everything read as a run reads it, printed, with
// every problem that can be seen without contacting anybody or writing anything.
#pragma once

#include <ostream>

// Reads the words, the registry, the settings file and what it names as a run would, and
// prints the effective configuration and the problems to `out`. Returns 0 when it found none,
// 10 otherwise.
int Run_Check(int argc, const char* const* argv, std::ostream& out);
