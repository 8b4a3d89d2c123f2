// The run report as JSON: one object, schema "norvane-report/1" (docs/norvane-report.schema.json).
#pragma once

#include <string>

#include "report/run_report.h"

// The report of `record` as JSON text, ending in a line feed. Valid JSON whatever bytes the
// texts hold: a name that is not UTF-8 is given with U+FFFD in place of each bad byte and,
// beside it, exactly as "name_hex"; other texts get the replacement alone.
std::string Report_Json(const Run_Record& record);

// Writes Report_Json(record) to `path` (the program's spelling) under a temporary name beside
// it, then renamed over it, so that a reader finds the last report or this one, whole. Throws
// Local_File_Error naming `path` when it cannot be written.
void Write_Report(const std::string& path, const Run_Record& record);

// `when` in UTC as ISO 8601 ("2026-01-19T05:30:00Z").
std::string Iso_Utc_Time(time_t when);
