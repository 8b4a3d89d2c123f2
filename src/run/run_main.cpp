#include "run/run_main.h"

#include <curl/curl.h>

#include <ctime>
#include <fstream>
#include <iostream>

#include "platform/local_file_error.h"
#include "platform/standard_streams.h"
#include "platform/system_proxy.h"
#include "platform/system_time.h"
#include "platform/text.h"
#include "report/report_json.h"
#include "report/run_report.h"
#include "run/dual_output.h"
#include "run/help.h"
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

void Settle_Locations(Run_Options& options, Run_Locations& locations) {
  locations.BaseDir = options.AppGiven ? options.ApplicationPath : ".\\";
  locations.MainUrl = Default_Update_Url;
  std::string registry_url = Registry_Update_Url();
  if (!registry_url.empty()) locations.MainUrl = registry_url;
  if (options.UrlGiven) locations.MainUrl = options.UrlText;
  locations.TempDir = options.TempGiven ? options.TempDirectory : ".\\Kavrel32.tmp\\";
  if (!options.AgentChosen) options.AgentText = User_Agent_Table[1];

  Trim(locations.MainUrl);
  Trim(locations.BaseDir);
  Trim(locations.TempDir);
  if (Get_Url_Kind(locations.MainUrl) == -1) locations.MainUrl = "http://" + locations.MainUrl;
  Normalize_Url(locations.MainUrl);
  for (std::string* dir : {&locations.BaseDir, &locations.TempDir}) {
    if (dir->empty() || dir->back() != '\\') *dir += '\\';
  }
  Imply_Options(options);
}

// True, after printing it, when the words ask for the help text or the version: read by the
// rules of every switch, before anything else is written.
bool Print_Info(int argc, char** argv) {
  Run_Options options;
  Dual_Output silent(nullptr, nullptr);
  if (Read_Switches(argc, argv, options, silent) != 0) return false;
  if (options.PrintHelp) {
    Print_Help(std::cout);
  } else if (options.PrintVersion) {
    Print_Version(std::cout);
  }
  return options.PrintHelp || options.PrintVersion;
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
    Write_Report(options.ReportFile, record);
  } catch (const Local_File_Error& error) {
    out.Text("Error: ").Text(error.what()).End_Line();
    return result == 0 ? 3 : result;
  }
  return result;
}

int Run_Sequence(int argc, char** argv, Dual_Output& out, Run_Options& options,
                 Run_Record& record) {
  if (int code = Read_Switches(argc, argv, options, out); code != 0) return code;
  if (options.ProgressBar) out.Use_Progress_Bar(Console_Columns());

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
  // Before anything is opened: the log must never become standard output.
  Open_Standard_Descriptors();
  // The console gets its own buffer; every line end flushes it.
  std::ios::sync_with_stdio(false);
  // A console that went away (a closed pipe) must not end the run halfway through installing;
  // its writes just fail, and the log goes on.
  Ignore_Broken_Pipes();
  // Help needs none of the libraries, and must leave no trace: no log, no banner.
  if (Print_Info(argc, argv)) return 0;
  // Before the first request: ConnectionType 0 takes the proxy the system is set to use.
  Adopt_System_Proxy();
  Library_Init libraries;
  if (!libraries.Ok()) {
    std::cerr << "Fatal Error: MFC initialization failed" << std::endl;
    return 1;
  }

  Run_Record record;
  record.started = time(nullptr);
  std::ofstream log("Norvane.log", std::ios::app);
  Dual_Output out(&std::cout, log.is_open() ? &log : nullptr);
  if (log.is_open()) Write_Time_Stamp(log);
  out.Text("Norvane v").Text(Program_Version).Text(": download updates for Kavrel.  ");
  out.Text(Credit).End_Line();

  Run_Options options;
  const int result = Run_Sequence(argc, argv, out, options, record);
  return Write_Run_Report(options, record, out, result);
}
