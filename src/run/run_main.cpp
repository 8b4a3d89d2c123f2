#include "run/run_main.h"

#include <curl/curl.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/local_file_error.h"
#include "platform/standard_streams.h"
#include "platform/system_time.h"
#include "platform/text.h"
#include "report/report_json.h"
#include "report/run_report.h"
#include "run/dual_output.h"
#include "run/check.h"
#include "run/help.h"
#include "run/journal.h"
#include "run/metrics.h"
#include "run/output_file.h"
#include "run/program.h"
#include "run/run_options.h"
#include "run/settings.h"
#include "run/switches.h"
#include "select/rules.h"
#include "transfer/url.h"
#include "update/update_run.h"

namespace {

constexpr const char* Credit = "(c) 2026 the Norvane developers";

// Initialises the libraries once for the process and releases them on every way out.
class Library_Init {
 public:
  Library_Init() : ok_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~Library_Init() {
    if (ok_) curl_global_cleanup();
  }
  Library_Init(const Library_Init&) = delete;
  Library_Init& operator=(const Library_Init&) = delete;
  bool Ok() const { return ok_; }

 private:
  bool ok_;
};

void Write_Time_Stamp(std::ostream& log) {
  time_t now = time(nullptr);
  std::tm local{};
  char text[64] = "";
  if (Local_Calendar(now, local)) strftime(text, sizeof text, "%d/%m/%Y %H:%M", &local);
  log << text << '\n';
  log.flush();
}

// What the words ask of the whole invocation, read by the rules of every switch before anything
// is written: help, a check, where the console goes, the journal's form.
struct Early_Words {
  Run_Options options;
  int code = 0;  // of the reading: 0, or the error's code
  std::vector<std::string> ignored;
};

Early_Words Read_Early(int argc, char** argv) {
  Early_Words early;
  Dual_Output silent(nullptr, nullptr);
  early.code = Read_Switches(argc, argv, early.options, silent, &early.ignored);
  return early;
}

// True, after printing it, when the words ask for the help text or the version.
bool Print_Info(const Early_Words& early) {
  if (early.code != 0) return false;
  if (early.options.PrintHelp) {
    Print_Help(std::cout);
  } else if (early.options.PrintVersion) {
    Print_Version(std::cout);
  }
  return early.options.PrintHelp || early.options.PrintVersion;
}

// The report and the metrics go to standard output with "-": the transcript then goes to
// standard error, so that the two never mix.
bool Writes_Standard_Output(const Run_Options& options) {
  return (options.ReportGiven && options.ReportFile == STANDARD_OUTPUT_NAME) ||
         (options.MetricsGiven && options.MetricsFile == STANDARD_OUTPUT_NAME);
}

// With -rl, a run that would use the built-in location, because nothing names another, ends
// before anything is written or asked: an installed package that nobody configured contacts
// nobody. True after printing the one line that says what to set.
bool Ends_Without_Location(const Early_Words& early, Dual_Output& console) {
  if (!early.options.RequireLocation || early.code != 0 || early.options.PrintConfig) {
    return false;
  }
  Run_Options options = early.options;
  Run_Locations locations;
  Settle_Locations(options, locations);
  const std::string settings_path = Settings_File_Path();
  Dual_Output silent(nullptr, nullptr);
  // A settings file that a run refuses is the run's to report, in its own words.
  if (Read_Settings(silent, options, locations, settings_path) != 0) return false;
  if (!Names_No_Location(options, settings_path)) return false;
  console.Console_Line("Error: no update location is set: set url1 in [UpdateServers] of " +
                           Shown_Settings_Path(settings_path) + " (or give -url)",
                       PRIORITY_ERROR);
  return true;
}

// Refuses a report or metrics file that would replace something other than a regular file,
// before anything is asked of a location. Returns 0, or 9 after the line that says why.
int Check_Output_Files(Run_Options& options, Dual_Output& out) {
  const struct {
    bool Run_Options::*given;
    std::string Run_Options::*path;
  } files[] = {{&Run_Options::ReportGiven, &Run_Options::ReportFile},
               {&Run_Options::MetricsGiven, &Run_Options::MetricsFile}};
  for (const auto& file : files) {
    if (!(options.*file.given)) continue;
    const std::string refusal = Output_File_Refusal(options.*file.path);
    if (refusal.empty()) continue;
    // Refused: it is not written at the end either.
    options.ReportGiven = false;
    options.MetricsGiven = false;
    out.Text("Error: ").Text(refusal).End_Line();
    return 9;
  }
  return 0;
}

// Writes the run's report when -rp asked for one. Returns `result`, or 3 after printing why the
// report could not be written when the run had succeeded.
int Write_Run_Report(const Run_Options& options, Run_Record& record, Dual_Output& out,
                     int result) {
  if (!options.ReportGiven) return result;
  record.version = Program_Version;
  // The exit status, as the shell and systemd see it.
  record.result = result & 0xFF;
  record.ended = time(nullptr);
  try {
    Write_Output_File(options.ReportFile, Report_Json(record));
  } catch (const Local_File_Error& error) {
    out.Text("Error: ").Text(error.what()).End_Line();
    return result == 0 ? 3 : result;
  }
  return result;
}

// The most of an earlier metrics file that is read for its last success.
constexpr size_t METRICS_READ_MAX = 64 * 1024;

// Writes the run's metrics when -mt asked for them, after the report, so that they carry the
// run's final result. Returns `result`, or 3 as Write_Run_Report does.
int Write_Run_Metrics(const Run_Options& options, const Run_Record& record, Dual_Output& out,
                      int result, double seconds) {
  if (!options.MetricsGiven) return result;
  Metrics_Run run;
  run.result = result & 0xFF;
  run.ended = time(nullptr);
  run.seconds = seconds;
  run.updates = !options.DryRun && !options.PrintConfig;
  run.missing_skipped = options.SkipNonExists;
  const int64_t previous = options.MetricsFile == STANDARD_OUTPUT_NAME
                               ? 0
                               : Last_Success_Of(Read_Small_File(options.MetricsFile,
                                                                 METRICS_READ_MAX));
  try {
    Write_Output_File(options.MetricsFile, Metrics_Text(record, run, previous));
  } catch (const Local_File_Error& error) {
    out.Text("Error: ").Text(error.what()).End_Line();
    return result == 0 ? 3 : result;
  }
  return result;
}

int Run_Sequence(int argc, char** argv, Dual_Output& out, Run_Options& options,
                 Run_Record& record) {
  if (int code = Read_Switches(argc, argv, options, out); code != 0) return code;
  if (int code = Check_Output_Files(options, out); code != 0) return code;
  if (options.ProgressBar && !options.Journal) out.Use_Progress_Bar(Console_Columns());

  Run_Locations locations;
  Settle_Locations(options, locations);
  if (options.PrintConfig) {
    Print_Config(out, options, locations);
    return 0;
  }

  const std::string settings_path = Settings_File_Path();
  if (int code = Read_Settings(out, options, locations, settings_path); code != 0) return code;
  Server_List servers = Build_Server_List(options, locations.MainUrl, settings_path);
  Rule_List rules;
  if (int code = Build_Rule_List(options, settings_path, out, rules); code != 0) return code;
  return Run_Update(options, rules, servers, locations.BaseDir, locations.TempDir, out, record);
}

}  // namespace

int Run_Main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  // Before anything is opened: the log must never become standard output.
  Open_Standard_Descriptors();
  // The console gets its own buffer; every line end flushes it.
  std::ios::sync_with_stdio(false);
  // A console that went away (a closed pipe) must not end the run halfway through installing;
  // its writes just fail, and the log goes on.
  Ignore_Broken_Pipes();
  const Early_Words early = Read_Early(argc, argv);
  // Help needs none of the libraries, and must leave no trace: no log, no banner.
  if (Print_Info(early)) return 0;
  // A check writes nothing either: it reads, and prints what it found.
  // A switch error before -ck is the run's; one after it is among what the check reports.
  if (early.options.Check) return Run_Check(argc, argv, std::cout);

  std::ostream& console = Writes_Standard_Output(early.options) ? std::cerr : std::cout;
  Dual_Output console_alone(&console, nullptr);
  if (early.options.Journal) console_alone.Use_Journal();
  for (const std::string& word : early.ignored) {
    if (!Is_Long_Word(word)) continue;
    std::cerr << (early.options.Journal ? Journal_Prefix(PRIORITY_WARNING) : "")
              << "Warning: unknown switch " << word << " ignored" << std::endl;
  }
  if (Ends_Without_Location(early, console_alone)) return 11;

  Library_Init libraries;
  if (!libraries.Ok()) {
    std::cerr << "Fatal Error: MFC initialization failed" << std::endl;
    return 1;
  }

  Run_Record record;
  record.started = time(nullptr);
  std::ofstream log("Norvane.log", std::ios::app);
  Dual_Output out(&console, log.is_open() ? &log : nullptr);
  if (early.options.Journal) out.Use_Journal();
  if (log.is_open()) Write_Time_Stamp(log);
  out.Text("Norvane v").Text(Program_Version).Text(": download updates for Kavrel.  ");
  out.Text(Credit).End_Line();

  Run_Options options;
  int result = Run_Sequence(argc, argv, out, options, record);
  result = Write_Run_Report(options, record, out, result);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  result = Write_Run_Metrics(options, record, out, result, seconds);
  if (options.Journal) {
    const int status = result & 0xFF;
    out.Console_Line(Journal_Summary(status, Count_Files(record, options.SkipNonExists), seconds,
                                     options.DryRun),
                     status == 0 ? PRIORITY_INFO : PRIORITY_ERROR);
  }
  return result;
}
