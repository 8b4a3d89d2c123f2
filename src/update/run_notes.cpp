/*
 * Puts the outcome of an entry into its record as an action and, where there is something to
 * explain, a reason. Note_Entries lays out the records in list order, so an entry's index also
 * finds its record; the other Note_ functions then fill one record as the stages reach it, a later
 * call overwriting the action of an earlier one.
 */
#include "update/run_notes.h"

#include "localfs/local_files.h"
#include "platform/text.h"
#include "transfer/download.h"

namespace {

// Bits other than the two tested are masked off first, so they cannot push a mode into the default
// case.
char Mode_Char(int32_t mode) {
  switch (mode & (MODE_ADD | MODE_UPDATE)) {
    case MODE_ADD | MODE_UPDATE:
      return '*';
    case MODE_ADD:
      return '+';
    case MODE_UPDATE:
      return '=';
    default:
      return '-';
  }
}

void Note_Rule(Entry_Record& noted, const Rule& rule) {
  noted.has_rule = true;
  noted.rule = rule.mask;
  noted.rule_mode = Mode_Char(rule.mode);
  noted.rule_max_size = rule.max_size;
}

Local_State Local_State_Of(int local) {
  switch (local) {
    case LOCAL_SAME:
      return LOCAL_STATE_SAME;
    case LOCAL_MISSING:
      return LOCAL_STATE_MISSING;
    default:
      return LOCAL_STATE_DIFFERS;
  }
}

}  // namespace

std::string Failure_Line(const Transfer_Failure& failure, const char* fallback) {
  std::string line = failure.Reason();
  if (line.empty()) return fallback;
  // One line, whatever a server or the client library put into its text.
  for (char& c : line) {
    // Without the cast, a byte such as 0xC3 is negative where char is signed, would compare below
    // 0x20 and turn UTF-8 text into question marks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return line;
}

std::string Download_Failure_Line(int result) {
  // The default also catches DOWNLOAD_OK, so the caller must rule that out.
  switch (result) {
    case DOWNLOAD_SIZE_MISMATCH:
      return "its size differs from the manifest's";
    case DOWNLOAD_SHA256_MISMATCH:
      return "its SHA-256 differs from the manifest's";
    default:
      return "its CRC-32 differs from the list's";
  }
}

void Note_Entries(Run_Record& record, const Entry_List& entries) {
  // A restart calls this again with the new list; records left from the old one would shift every
  // index.
  record.entries.clear();
  record.entries.reserve(entries.size());
  for (const List_Entry& entry : entries) {
    Entry_Record& noted = record.entries.emplace_back();
    noted.name = entry.name;
    noted.crc = entry.crc;
  }
}

void Note_Unsafe(Entry_Record* noted) {
  if (noted == nullptr) return;
  noted->action = ACTION_UNSAFE;
  noted->reason = "unsafe name";
}

void Note_Never_Fetched(Entry_Record* noted, const Rule* rule) {
  if (noted == nullptr) return;
  noted->action = ACTION_SKIPPED;
  if (rule == nullptr) {
    noted->reason = "no rule matches it";
    return;
  }
  Note_Rule(*noted, *rule);
  noted->reason = rule->excluded ? "excluded extension: " + rule->mask
                                 : "rule " + rule->mask + " never fetches it";
}

void Note_Compared(Entry_Record* noted, const Rule& rule, int local, bool fetch) {
  if (noted == nullptr) return;
  Note_Rule(*noted, rule);
  noted->local = Local_State_Of(local);
  // The action is left as it is, for the stage that fetches the entry to set.
  if (fetch) return;
  if (local == LOCAL_SAME) {
    noted->action = ACTION_SAME;
    return;
  }
  // Here the file is missing or different and its rule does not fetch it, so the local state alone
  // picks the wording.
  noted->action = ACTION_SKIPPED;
  noted->reason = "rule " + rule.mask +
                  (local == LOCAL_MISSING ? ": replaced when it differs, never added"
                                          : ": added when missing, never replaced");
}

void Note_Too_Big(Entry_Record* noted, int64_t length, int32_t max_size) {
  if (noted == nullptr) return;
  noted->action = ACTION_TOO_BIG;
  noted->reason = "over its rule's size limit: " + Decimal(length) + " > " + Decimal(max_size) +
                  " bytes";
}

void Note_Failed(Entry_Record* noted, Entry_Action action, std::string reason) {
  if (noted == nullptr) return;
  noted->action = action;
  noted->reason = std::move(reason);
}

void Note_Action(Entry_Record* noted, Entry_Action action) {
  // A reason noted earlier stays in the record.
  if (noted != nullptr) noted->action = action;
}
