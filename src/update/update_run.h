// One update run over the server list, from the list file to the installed files.
#pragma once

#include <string>

#include "report/run_report.h"
#include "run/dual_output.h"
#include "run/run_options.h"
#include "run/settings.h"
#include "select/rules.h"

// An expected file missing at the location.
struct Error_File_No_Exists {};

// Returns the run's result code: 0, 1, 2, 3, 4, 11, 13, 14, 15 or -1. Fills `record` with each location
// tried and one record per listed entry; sets its dry_run, its error for a failure that is
// neither a location's nor an entry's, and leaves the rest to the caller. With DryRun, creates
// and writes neither directory and ends with 0 after the list stage unless that ends the run.
int Run_Update(const Run_Options& options, const Rule_List& rules, const Server_List& servers,
               const std::string& base_dir, const std::string& temp_dir, Dual_Output& out,
               Run_Record& record);
