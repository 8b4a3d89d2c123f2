/*
 * Gives the enums and exit statuses of a run their fixed words, and sums a run's entries into the
 * counts an operator watches. The functions keep no state and only read what they are given. The
 * words of Action_Name also serve as the keys of the report's totals, so two actions must not
 * share one.
 */
#include "report/run_report.h"

const char* Action_Name(Entry_Action action) {
  switch (action) {
    case ACTION_SAME:
      return "same";
    case ACTION_FETCHED:
      return "fetched";
    case ACTION_INSTALLED:
      return "installed";
    case ACTION_SKIPPED:
      return "skipped";
    case ACTION_MISSING:
      return "missing";
    case ACTION_TOO_BIG:
      return "too-big";
    case ACTION_UNSAFE:
      return "unsafe";
    case ACTION_FAILED:
      return "failed";
    case ACTION_NOT_REACHED:
      return "not-reached";
    case ACTION_TO_FETCH:
      return "to-fetch";
  }
  // Reached only by a value outside the enum. The switch has no default, which lets a compiler
  // warn when a new enumerator has no case.
  return "failed";
}

const char* Mirror_Action_Name(Mirror_Action action) {
  switch (action) {
    case MIRROR_NOT_REACHED:
      return "not-reached";
    case MIRROR_UNCHANGED:
      return "unchanged";
    case MIRROR_PUBLISHED:
      return "published";
    case MIRROR_FAILED:
      return "failed";
  }
  return "failed";
}

// Each entry raises at most one of the four counts, while its bytes are added whatever its action.
File_Counts Count_Files(const Run_Record& record, bool missing_skipped) {
  File_Counts counts;
  for (const Entry_Record& entry : record.entries) {
    switch (entry.action) {
      case ACTION_INSTALLED:
      case ACTION_TO_FETCH:
        ++counts.installed;
        break;
      case ACTION_SAME:
        ++counts.same;
        break;
      case ACTION_FAILED:
        ++counts.failed;
        break;
      case ACTION_MISSING:
        // The conditional picks the counter itself, which is then raised: with `missing_skipped` a
        // missing file counts as skipped, else as failed.
        ++(missing_skipped ? counts.skipped : counts.failed);
        break;
      case ACTION_SKIPPED:
      case ACTION_TOO_BIG:
      case ACTION_UNSAFE:
        ++counts.skipped;
        break;
      case ACTION_FETCHED:
      case ACTION_NOT_REACHED:
        break;
    }
    // An entry that was fetched but not installed still adds its bytes here; the -1 for no
    // download is left out.
    if (entry.bytes > 0) counts.bytes += entry.bytes;
  }
  return counts;
}

// The cases must cover the same codes as Result_Codes in the header, which promises an explanation
// for each.
const char* Result_Meaning(int code) {
  switch (code) {
    case 0:
      return "done: files installed or none needed, nothing changed, or -conf or -dr";
    case 1:
      return "a listed file is missing at the location, or the libraries did not start";
    case 2:
      return "communication error while fetching the listed files";
    case 3:
      return "a local file failure";
    case 4:
      return "a downloaded file failed its check";
    case 5:
      return "-url without a value";
    case 6:
      return "-ua followed by one character other than 0 to 7";
    case 7:
      return "-ua0 without a value";
    case 8:
      return "-app without a value";
    case 9:
      return "a switch without its value, or -rp or -mt not to a regular file";
    case 10:
      return "a bad settings value";
    case 11:
      return "ConnectionType missing or wrong, or no location delivered the list file";
    case 12:
      return "ConnectionType=2 without a proxy";
    case 13:
      return "a signature or manifest was refused";
    case 14:
      return "a manifest was refused for rollback or expiry";
    case 15:
      return "another run holds the product, the temporary or the mirror directory";
    case 255:
      return "a location of the server list cannot be used";
    default:
      return "";
  }
}
