// The dry run ("-dr"): what a run would do, found out without creating or writing TempDir or
// BaseDir.
#pragma once

#include <string>

#include "listfile/list_file.h"
#include "report/run_report.h"
#include "run/dual_output.h"
#include "run/run_options.h"
#include "select/rules.h"
#include "transfer/file_source.h"
#include "update/update_context.h"

// A directory of the dry run's own for the list file: made under TMPDIR (else /tmp) with mode
// 0700, removed with all it holds when this object goes.
class Dry_Run_Dir {
 public:
  // Throws Local_File_Error when it cannot be made.
  Dry_Run_Dir();
  ~Dry_Run_Dir();
  Dry_Run_Dir(const Dry_Run_Dir&) = delete;
  Dry_Run_Dir& operator=(const Dry_Run_Dir&) = delete;

  // The program's spelling, ending in its separator, as a Temp_Dir takes it.
  const std::string& Path() const { return path_; }

 private:
  std::string system_path_;
  std::string path_;
};

// What a real run's fetch of an entry would come to, as far as a request for its length shows.
enum Dry_Outcome {
  DRY_TO_FETCH,  // it would be fetched (or skipped over its rule's size)
  DRY_MISSING,   // the location does not have it
  DRY_BROKEN,    // the request failed
  DRY_MISMATCH,  // its announced length is not the size its signed record gives
};

// Asks `source` for the entry as a real fetch under `rule` does first, retried as a real run
// retries it, and notes what it would give: missing at the location, over the rule's size
// limit, a length other than its signed record's, or to be fetched, with the length the
// location announces. Takes no byte of the file; a failed request is noted as a failure, never
// thrown.
Dry_Outcome Dry_Fetch(Update_Context& ctx, File_Source& source, const std::string& remote_dir,
                      const List_Entry& entry, const Rule& rule, Entry_Record* noted);

// Whether a real run would try the next location for an entry with `outcome` (FileFailover).
inline bool Dry_Failed(Dry_Outcome outcome) { return outcome != DRY_TO_FETCH; }

// The code a real run would end with at an entry with `outcome`: 0 when it goes on, 1 for a
// file missing without -sn, 2 for a failed request, 4 for a copy that cannot match.
int Dry_Result_Code(Dry_Outcome outcome, const Run_Options& options);

// One line per listed entry: "+ NAME" would be added, "* NAME" replaced, "= NAME" is the same,
// "- NAME (why)" is skipped, "! NAME (why)" is refused or would end a real run; then the
// summary of the counts and the bytes to fetch.
void Print_Dry_Run(Dual_Output& out, const Run_Record& record, const Run_Options& options);
