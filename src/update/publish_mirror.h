// The last step of a run with MirrorDir: the installed set published as a site mirror's
// snapshot (mirror/mirror_dir.h).
#pragma once

#include <string>

#include "listfile/list_file.h"
#include "localfs/base_dir.h"
#include "localfs/temp_dir.h"
#include "report/run_report.h"
#include "run/dual_output.h"
#include "run/run_options.h"
#include "update/leftovers.h"

// MirrorDir as the program spells it, ending in its separator; "" when the run has none.
std::string Mirror_Path(const Run_Options& options);

// After a run that ended well, publishes the set installed in `base`: unless the snapshot that
// `current` names already holds the kept files (the list file, and with KEPT_LIST_AND_SIGNED the
// manifest and its signature) as `base` has them, every safe listed file and the kept files
// become a new snapshot, and `current` names it. Each listed file must be as listed: one that
// this run fetched and checked is, the others are compared first. Then the snapshots whose
// grace period is over are removed. `entries` are the run's, as read from the list; null after
// a quick check, when the kept list is read again. Notes what it did in `record.mirror`, prints
// one line for a new snapshot. Returns 0, or 15 after its line when another run holds the mirror
// directory. Throws Local_File_Error when publishing fails, a listed file that is missing or not
// as listed included; `current` is then as before.
int Publish_Mirror(const Run_Options& options, const Base_Dir& base, const Temp_Dir& temp,
                   const Entry_List* entries, Kept_Files kept, Dual_Output& out,
                   Run_Record& record);
