/*
 * Works out what a run would do by opening each entry at its source and reading only the announced
 * length. Dry_Fetch returns an outcome, which Dry_Result_Code turns into an exit code, and leaves
 * the details in the entry's record. Print_Dry_Run later builds its lines and counts from those
 * records alone.
 */
#include "update/dry_run.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "listfile/listed_name.h"
#include "platform/files.h"
#include "platform/local_file_error.h"
#include "platform/text.h"
#include "update/file_stage.h"
#include "update/run_notes.h"

Dry_Run_Dir::Dry_Run_Dir() {
  std::string made;
  if (const int error = Make_Private_Temp_Directory("norvane-dry-run", made); error != 0) {
    throw Local_File_Error("cannot create directory", made, error);
  }
  // Two spellings of one directory: the destructor removes it by the system's, while Path gives
  // out the one ending in a backslash.
  system_path_ = made;
  path_ = made + "\\";
}

Dry_Run_Dir::~Dry_Run_Dir() {
  // Only this run can have put anything into a directory that only its user may use.
  Remove_Tree(system_path_);
}

Dry_Outcome Dry_Fetch(Update_Context& ctx, File_Source& source, const std::string& remote_dir,
                      const List_Entry& entry, const Rule& rule, Entry_Record* noted) {
  Entry_Record unkept;
  // The outcome decides the run's code even where no record is kept.
  if (noted == nullptr) noted = &unkept;
  int retries = 0;
  // Each pass is one request. A later pass overwrites the action and reason of an earlier one,
  // while the attempts add up.
  for (;;) {
    ++noted->attempts;
    Transfer_Failure failure;
    // Stands unless the source answers, so an exception on the last attempt gives DRY_BROKEN even
    // if an earlier attempt found the file missing.
    Dry_Outcome outcome = DRY_BROKEN;
    try {
      source.Set_Freshness(FRESH_CACHEABLE);
      source.Open(remote_dir + entry.name);
      if (source.Is_Open()) {
        const int64_t length = source.Get_Length();
        source.Close();
        // A max_size of -1 means no limit, and a length equal to the limit passes. An entry over
        // it still returns DRY_TO_FETCH: skipping it is no failure, so no other location is tried
        // and the code stays 0.
        if (rule.max_size != -1 && length > rule.max_size) {
          Note_Too_Big(noted, length, rule.max_size);
          return DRY_TO_FETCH;
        }
        const Download_Expect expect = Expect_Of(ctx, entry);
        // Compared only when both sizes are known; a negative one on either side skips the test. A
        // mismatch returns at once, without a retry.
        if (expect.size >= 0 && length >= 0 && length != expect.size) {
          Note_Failed(noted, ACTION_FAILED,
                      "the location announces " + Decimal(length) + " bytes, its record " +
                          Decimal(expect.size));
          return DRY_MISMATCH;
        }
        noted->action = ACTION_TO_FETCH;
        // Removes the reason that a failed earlier attempt may have left.
        noted->reason.clear();
        noted->bytes = length;
        return DRY_TO_FETCH;
      }
      failure = source.Last_Failure();
      outcome = DRY_MISSING;
      Note_Failed(noted, ACTION_MISSING, Failure_Line(failure, "the location did not deliver it"));
    } catch (const Internet_Error& error) {
      failure = error.Failure();
      Note_Failed(noted, ACTION_FAILED, Failure_Line(failure, "the request failed"));
    }
    // Retried as a real run retries it, waits included, but with nothing printed: the dry run
    // shows its entries after the stage.
    const std::optional<int64_t> wait = ctx.retry.Wait_Before(retries + 1, failure);
    // Without a wait there is no further attempt, and the last outcome stands. The first failure
    // asks with 1, the second with 2.
    if (!wait) return outcome;
    ++retries;
    std::this_thread::sleep_for(std::chrono::milliseconds(*wait));
  }
}

int Dry_Result_Code(Dry_Outcome outcome, const Run_Options& options) {
  switch (outcome) {
    case DRY_TO_FETCH:
      return 0;
    case DRY_MISSING:
      return options.SkipNonExists ? 0 : 1;
    case DRY_BROKEN:
      return 2;
    case DRY_MISMATCH:
      return 4;
  }
  // Reached only by a value outside the enum, which counts as a failed request.
  return 2;
}

void Print_Dry_Run(Dual_Output& out, const Run_Record& record, const Run_Options& options) {
  int adds = 0, replaces = 0, same = 0, skipped = 0, missing = 0, refused = 0, failed = 0;
  int64_t bytes = 0;
  for (const Entry_Record& noted : record.entries) {
    // Cases that set no mark, such as unsafe and failed entries, keep this one.
    char mark = '!';
    switch (noted.action) {
      case ACTION_TO_FETCH:
        mark = noted.local == LOCAL_STATE_MISSING ? '+' : '*';
        ++(mark == '+' ? adds : replaces);
        // The length may be negative when the location announced none; adding it would lower the
        // total.
        if (noted.bytes > 0) bytes += noted.bytes;
        break;
      case ACTION_SAME:
        mark = '=';
        ++same;
        break;
      case ACTION_SKIPPED:
      case ACTION_TOO_BIG:
        mark = '-';
        ++skipped;
        break;
      case ACTION_MISSING:
        // A real run skips it with -sn and ends at it without.
        mark = options.SkipNonExists ? '-' : '!';
        // Counted as missing even when -sn gives it the '-' mark, so the skipped count can be
        // lower than the number of '-' lines.
        ++missing;
        break;
      case ACTION_UNSAFE:
        ++refused;
        break;
      default:
        ++failed;
        break;
    }
    out.Char(mark).Char(' ').Text(Printable_Name(noted.name));
    if (mark == '-' || mark == '!') out.Text(" (").Text(noted.reason).Text(")");
    out.End_Line();
  }
  out.Text("Dry run: ").Text(Decimal(adds)).Text(" to add, ").Text(Decimal(replaces));
  out.Text(" to replace, ").Text(Decimal(same)).Text(" the same, ").Text(Decimal(skipped));
  out.Text(" skipped");
  // The three trouble counts appear only when they are not zero, unlike the four before them.
  if (missing > 0) out.Text(", ").Text(Decimal(missing)).Text(" missing");
  if (refused > 0) out.Text(", ").Text(Decimal(refused)).Text(" refused");
  if (failed > 0) out.Text(", ").Text(Decimal(failed)).Text(" failed");
  out.Text(" (").Text(Decimal(bytes)).Text(" bytes to fetch); nothing changed").End_Line();
}
