/*
 * Sorts console lines into syslog priorities by matching their wording, and builds the prefix,
 * size and summary texts that go with them, keeping no state between calls.
 */
#include "run/journal.h"

#include <cstdio>

#include "platform/text.h"

int Journal_Priority(std::string_view line, int previous) {
  if (line.starts_with("Reason: ")) return previous;
  // Tested before the warnings, so a line that holds both "Error:" and one of their phrases ranks
  // as an error.
  if (line.find("Error:") != std::string_view::npos) return PRIORITY_ERROR;
  // A copy that failed its check may still be replaced from a changed list; only message 9
  // (an "Error:" line) says that the failure stands.
  if (line.find("CRC Error") != std::string_view::npos) return PRIORITY_WARNING;
  // The match is on exact text, odd spelling included, so rewording such a message turns its line
  // into plain information.
  if (line.starts_with("Skipped unsafe file name") || line.ends_with("dosn't exists") ||
      line.starts_with("Warning:")) {
    return PRIORITY_WARNING;
  }
  return PRIORITY_INFO;
}

std::string Journal_Prefix(int priority) { return "<" + Decimal(priority) + ">"; }

std::string Decimal_Bytes(long long bytes) { return Decimal(bytes) + " bytes"; }

std::string Journal_Summary(int result, const File_Counts& counts, double seconds, bool dry_run) {
  char time[32];
  std::snprintf(time, sizeof time, "%.1f", seconds);
  std::string line = dry_run ? "Dry run ended with " : "Run ended with ";
  line += Decimal(result) + ": ";
  line += Decimal(counts.installed) + (dry_run ? " to install, " : " installed, ");
  line += Decimal(counts.same) + " same, " + Decimal(counts.failed) + " failed, ";
  line += Decimal(counts.skipped) + " skipped, ";
  line += Decimal(counts.bytes) + (dry_run ? " bytes to fetch in " : " bytes received in ");
  line += std::string(time) + " s";
  return line;
}
