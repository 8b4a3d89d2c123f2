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
  ACTION_SAME,       // the installed copy matches
  ACTION_FETCHED,    // downloaded and checked, but not installed (the run ended first)
  ACTION_INSTALLED,  // downloaded, checked and installed
  ACTION_SKIPPED,    // its rule, its mode or an excluded extension keeps it
  ACTION_MISSING,    // the location does not have it
  ACTION_TOO_BIG,    // over its rule's largest size
  ACTION_UNSAFE,     // its name could leave the directories
  ACTION_FAILED,     // it failed: a broken transfer, a checksum, a local file
};

// The word the report uses for `action` ("same", "too-big" ...).
const char* Action_Name(Entry_Action action);

struct Entry_Record {
  std::string name;  // the listed bytes, whatever they are
  Entry_Action action = ACTION_SKIPPED;
  std::string rule;   // the mask and mode of the rule that decided; "" when none applied
  int64_t bytes = -1;  // bytes downloaded; -1 when nothing was
  uint32_t crc = 0;    // the CRC-32 the list gives
  double seconds = 0;  // time spent fetching it
  int attempts = 0;    // requests made to fetch it, retries included
  std::string reason;  // why it failed or went missing; "" otherwise
};

struct Run_Record {
  time_t started = 0;
  time_t ended = 0;
  int result = 0;
  bool dry_run = false;
  std::vector<Location_Record> locations;  // in the order tried
  std::vector<Entry_Record> entries;       // in list order
  int64_t manifest_version = -1;           // the accepted manifest's version; -1 unsigned
};
