// Filling the run's record (report/run_report.h) as the stages go: the words for each outcome
// of a location or a listed entry, in one place for the real run and the dry run. Each Note_
// takes the entry's record, or null when the run keeps none (neither a report nor a dry run
// reads them, and a list of a million entries should not pay for them): it does nothing then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "listfile/list_file.h"
#include "report/run_report.h"
#include "select/rules.h"
#include "transfer/transfer_failure.h"

// Why a request failed, as one line for "Reason: " and the report: the failure's own words,
// each control character shown as "?"; `fallback` when the failure says nothing.
std::string Failure_Line(const Transfer_Failure& failure, const char* fallback);

// Why a download failed its check, for a Download_Result other than DOWNLOAD_OK.
std::string Download_Failure_Line(int result);

// One record per listed entry, in list order, none of them reached yet.
void Note_Entries(Run_Record& record, const Entry_List& entries);

// The record of entry `index`, or null when `record` keeps none.
inline Entry_Record* Entry_Noted(Run_Record& record, size_t index) {
  return index < record.entries.size() ? &record.entries[index] : nullptr;
}

// An entry whose name could leave the directories.
void Note_Unsafe(Entry_Record* noted);

// An entry that is not even compared: `rule` (null when none matches) never fetches it.
void Note_Never_Fetched(Entry_Record* noted, const Rule* rule);

// An entry compared under `rule`: `local` is what Compare_Local_File gave, `fetch` whether the
// rule fetches it then. One that is not fetched is noted as the same, or skipped and why.
void Note_Compared(Entry_Record* noted, const Rule& rule, int local, bool fetch);

// An entry whose length, as the location announced it, is over its rule's largest size.
void Note_Too_Big(Entry_Record* noted, int64_t length, int32_t max_size);

// An entry that ended as `action` (missing, failed ...) for `reason`.
void Note_Failed(Entry_Record* noted, Entry_Action action, std::string reason);

// An entry that ended as `action` with nothing to say (fetched, installed, to fetch).
void Note_Action(Entry_Record* noted, Entry_Action action);
