// The run's metrics (-mt FILE) in the Prometheus text format, for node_exporter's textfile
// collector: the last run's result, time and counts, and when a run last succeeded.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "report/run_report.h"

struct Metrics_Run {
  int result = 0;              // the exit status, 0 to 255
  time_t ended = 0;
  double seconds = 0;          // how long the run took
  bool updates = true;         // a run that brings the product up to date: no dry run, no -conf
  bool missing_skipped = false;  // -sn: a file missing at the location is skipped
};

// The text of the metrics file. The last success is this run's end when it updated and ended
// with 0; otherwise `previous_success`, what the file said before (0: never).
std::string Metrics_Text(const Run_Record& record, const Metrics_Run& run,
                         int64_t previous_success);

// The last success that an earlier metrics file's text records; 0 when it records none.
int64_t Last_Success_Of(std::string_view text);
