// The console in the journal's form (-jr): each line with its syslog priority, and the one line
// that sums a run up. The log stays the transcript.
#pragma once

#include <string>
#include <string_view>

#include "report/run_report.h"
#include "run/dual_output.h"

// The priority of a console line from its words: an "Error:" line is an error; a copy that
// failed its check, a skipped unsafe name and a file skipped as missing are warnings; the
// "Reason: " of a message takes the priority of the message (`previous`); the rest is
// information.
int Journal_Priority(std::string_view line, int previous);

// "<N>", as journald reads it at the start of a line.
std::string Journal_Prefix(int priority);

// A download's size in the journal, where the dots stand in the log: "N bytes".
std::string Decimal_Bytes(long long bytes);

// The run summed up in one line: its result, what became of the listed files, the bytes
// received and the seconds it took.
std::string Journal_Summary(int result, const File_Counts& counts, double seconds, bool dry_run);
