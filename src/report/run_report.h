// The record of one run, kept as the run goes and written as JSON by "-rp FILE". Plain data:
// the update run fills it, the run sequence writes it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// What became of one location of the server list.
struct Location_Record {
  std::string location;  // as the announcement line shows it, password masked
  bool used = false;     // the run's files came from it
  bool refused = false;  // its update set was refused (signature, manifest, rollback, expiry)
  std::string reason;    // why it failed or was refused; "" when used
};

// What the run did with one listed entry.
enum Entry_Action {
  ACTION_SAME,         // the installed copy matches
  ACTION_FETCHED,      // downloaded and checked, but not installed (the run ended first)
  ACTION_INSTALLED,    // downloaded, checked and installed
  ACTION_SKIPPED,      // its rule, its mode or an excluded extension keeps it
  ACTION_MISSING,      // the location does not have it
  ACTION_TOO_BIG,      // over its rule's largest size
  ACTION_UNSAFE,       // its name could leave the directories
  ACTION_FAILED,       // it failed: a broken transfer, a checksum, a local file
  ACTION_NOT_REACHED,  // the run ended before it came to this entry
  ACTION_TO_FETCH,     // dry run: a real run would fetch and install it
};

// The word the report uses for `action` ("same", "too-big" ...).
const char* Action_Name(Entry_Action action);

// How the entry's installed copy compared with the list.
enum Local_State {
  LOCAL_STATE_UNKNOWN,  // not compared: unsafe name, or a rule that never fetches it
  LOCAL_STATE_SAME,
  LOCAL_STATE_MISSING,
  LOCAL_STATE_DIFFERS,
};

struct Entry_Record {
  std::string name;  // the listed bytes, whatever they are
  Entry_Action action = ACTION_NOT_REACHED;
  Local_State local = LOCAL_STATE_UNKNOWN;
  bool has_rule = false;    // the three fields below describe the rule that decided
  std::string rule;         // its mask
  char rule_mode = '-';     // as ExtendedRules writes it: '*', '+', '=' or '-'
  int32_t rule_max_size = -1;  // -1: no limit
  // Bytes downloaded, or in a dry run the length the location announced; -1 when none.
  int64_t bytes = -1;
  uint32_t crc = 0;    // the CRC-32 the list gives
  double seconds = 0;  // time spent fetching it
  int attempts = 0;    // requests made to fetch it, retries included
  std::string reason;  // why it was skipped, failed or went missing; "" otherwise
};

// What a run with MirrorDir did to the mirror directory.
enum Mirror_Action {
  MIRROR_NOT_REACHED,  // the run ended before publishing
  MIRROR_UNCHANGED,    // `current` already showed the installed set
  MIRROR_PUBLISHED,    // a new snapshot, and `current` switched to it
  MIRROR_FAILED,       // publishing failed; `current` shows what it showed before
};

// The word the report uses for `action` ("published" ...).
const char* Mirror_Action_Name(Mirror_Action action);

struct Mirror_Record {
  std::string directory;  // MirrorDir as the program spells it; "" when the run has none
  Mirror_Action action = MIRROR_NOT_REACHED;
  std::string current;    // the snapshot `current` names after the run; "" when none or unknown
  std::string previous;   // the one it named before a switch; "" when none
  int64_t linked = 0;     // files of the new snapshot hard-linked to the installation's
  int64_t copied = 0;     // and copied
  std::vector<std::string> removed;  // older snapshots removed after their grace period
  std::string reason;     // why publishing failed; "" otherwise
};

// A restart of the file stage with the location's changed list (RestartOnChange).
struct Restart_Record {
  std::string file;    // the entry whose copy failed its check against the list in use
  std::string reason;  // how it failed
};

struct Run_Record {
  std::string version;  // the program's
  time_t started = 0;
  time_t ended = 0;
  int result = 0;  // the exit status: 0 to 255
  bool dry_run = false;
  std::vector<Location_Record> locations;  // in the order tried
  std::vector<Entry_Record> entries;       // in list order
  int64_t manifest_version = -1;           // the accepted manifest's version; -1 unsigned
  int64_t manifest_expires = 0;            // and when it expires, Unix time; 0: never or none
  // What ended the run when it was neither a location's nor an entry's failure (a local file,
  // a directory held by another run); "" otherwise.
  std::string error;
  Mirror_Record mirror;
  // With RestartOnChange the report lists the restarts, none included; without, it has none.
  bool restart_on_change = false;
  std::vector<Restart_Record> restarts;  // in order
};

// What became of the listed entries of a run, in the four states an operator watches, and the
// bytes of the files downloaded (in a dry run: those to fetch and their announced bytes).
struct File_Counts {
  int64_t installed = 0;  // a dry run's: to fetch
  int64_t same = 0;
  int64_t failed = 0;   // failed, and missing at the location unless such files are skipped
  int64_t skipped = 0;  // by the rules, over a size limit, unsafe names, and missing with -sn
  int64_t bytes = 0;
};

// The counts of `record`'s entries; `missing_skipped` when the run skipped missing files (-sn).
// Entries the run fetched but did not install, or never reached, are in none of the four.
File_Counts Count_Files(const Run_Record& record, bool missing_skipped);

// The meaning of the exit status `code` in a few words, as the help text and the report give
// it; "" for a code the program never gives.
const char* Result_Meaning(int code);

// The exit statuses that Result_Meaning explains, in increasing order.
inline constexpr int Result_Codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 255};
