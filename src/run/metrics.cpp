/*
 * Renders a run as Prometheus gauges and reads one of them back from text of the same form.
 * Metrics_Text tallies the record with Count_Files, then appends each metric as a Family header
 * followed by its samples. Last_Success_Of recovers the one value that has to outlive a run, to be
 * passed as previous_success to the next Metrics_Text; both use the LAST_SUCCESS name, so writer
 * and reader agree.
 */
#include "run/metrics.h"

#include <cstdio>

#include "platform/text.h"

namespace {

constexpr std::string_view LAST_SUCCESS = "norvane_last_success_timestamp_seconds";

// Has to come before the metric's samples, because the text format wants TYPE ahead of the first
// of them.
void Family(std::string& text, std::string_view name, std::string_view help) {
  text.append("# HELP ").append(name).append(" ").append(help).append("\n");
  text.append("# TYPE ").append(name).append(" gauge\n");
}

void Sample(std::string& text, std::string_view name, std::string_view value) {
  text.append(name).append(" ").append(value).append("\n");
}

std::string Seconds_Text(double seconds) {
  char figure[32];
  std::snprintf(figure, sizeof figure, "%.3f", seconds);
  return figure;
}

}  // namespace

std::string Metrics_Text(const Run_Record& record, const Metrics_Run& run,
                         int64_t previous_success) {
  const File_Counts counts = Count_Files(record, run.missing_skipped);
  std::string text;
  Family(text, "norvane_last_run_result", "Exit status of the last run (0: done).");
  Sample(text, "norvane_last_run_result", Decimal(run.result));
  Family(text, "norvane_last_run_timestamp_seconds", "When the last run ended, in Unix time.");
  Sample(text, "norvane_last_run_timestamp_seconds", Decimal(run.ended));
  Family(text, "norvane_last_run_duration_seconds", "How long the last run took.");
  Sample(text, "norvane_last_run_duration_seconds", Seconds_Text(run.seconds));
  // A failed run, a dry run or a -conf run hands the earlier time on: with 1000 before, a run that
  // ends at 2000 with result 4 still writes 1000.
  const int64_t success = run.updates && run.result == 0 ? int64_t{run.ended} : previous_success;
  Family(text, LAST_SUCCESS,
         "When a run last brought the product up to date (exit status 0), in Unix time; "
         "0: never.");
  Sample(text, LAST_SUCCESS, Decimal(success));
  Family(text, "norvane_files", "Listed files of the last run by what became of them.");
  const struct {
    const char* state;
    int64_t count;
  } states[] = {{"installed", run.updates ? counts.installed : 0},
                {"same", counts.same},
                {"failed", counts.failed},
                {"skipped", counts.skipped}};
  for (const auto& state : states) {
    Sample(text, std::string("norvane_files{state=\"") + state.state + "\"}",
           Decimal(state.count));
  }
  Family(text, "norvane_bytes_received", "Bytes of listed files that the last run downloaded.");
  Sample(text, "norvane_bytes_received", Decimal(run.updates ? counts.bytes : 0));
  int64_t failed = 0;
  for (const Location_Record& tried : record.locations) failed += tried.used ? 0 : 1;
  Family(text, "norvane_locations_failed",
         "Locations of the server list that failed or were refused in the last run.");
  Sample(text, "norvane_locations_failed", Decimal(failed));
  // With a negative version both families are left out rather than given a placeholder value.
  if (record.manifest_version >= 0) {
    Family(text, "norvane_signed_set_version", "Version of the signed set the last run took.");
    Sample(text, "norvane_signed_set_version", Decimal(record.manifest_version));
    Family(text, "norvane_signed_set_expiry_timestamp_seconds",
           "When the signed set the last run took expires, in Unix time.");
    Sample(text, "norvane_signed_set_expiry_timestamp_seconds", Decimal(record.manifest_expires));
  }
  return text;
}

int64_t Last_Success_Of(std::string_view text) {
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // The blank right after the name keeps out longer metric names, and HELP and TYPE lines fail
    // because they begin with "#". The size is tested first so that the index stays inside the
    // line.
    if (!line.starts_with(LAST_SUCCESS) || line.size() <= LAST_SUCCESS.size() + 1 ||
        line[LAST_SUCCESS.size()] != ' ') {
      continue;
    }
    int64_t value = 0;
    if (Parse_Decimal(line.substr(LAST_SUCCESS.size() + 1), value)) return value;
  }
  return 0;
}
