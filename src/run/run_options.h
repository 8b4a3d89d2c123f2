// The options of one run, one field per switch or settings key, named after the key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Run_Options {
  bool PrintSize = false;
  bool SaveList = false;
  bool AddOnly = false;
  bool NoCheckCRC = false;
  bool SkipNonExists = false;
  bool SkipTime = false;
  bool UpdateOther = false;
  bool DownloadNewOther = false;
  bool AgentChosen = false;
  std::string AgentText;
  bool UrlGiven = false;
  std::string UrlText;
  bool AppGiven = false;
  std::string ApplicationPath;
  bool TempGiven = false;
  std::string TempDirectory;
  bool PrintConfig = false;
  bool EnableExtendedRules = false;
  bool DisableINI = false;
  bool QuickUpdate = false;
  std::string ExcludeExtensions;
  int32_t ConnectionType = 1;
  std::string Proxy;
  std::string User;
  std::string Password;
  // -wl: seconds to wait for another run to leave BaseDir and TempDir.
  int32_t LockWait = 0;
  // Switches of their own, which no settings key sets.
  bool PrintHelp = false;     // -h, --help: the usage text, and nothing else
  bool PrintVersion = false;  // --version
  bool DryRun = false;        // -dr: the list stage, then what a run would do; nothing written
  bool ReportGiven = false;   // -rp FILE: the run's report as JSON
  std::string ReportFile;
  bool Reasons = false;      // -vr: why, after each communication error or missing file
  bool ProgressBar = false;  // -pb: a line updated in place instead of dots, on a terminal
  bool Check = false;         // -ck: read everything as a run would, print it and every problem
  bool Journal = false;       // -jr: the console in the journal's form, and a summary line
  bool MetricsGiven = false;  // -mt FILE: the run's metrics in the Prometheus text format
  std::string MetricsFile;
  bool RequireLocation = false;  // -rl: never the built-in location; end at once without one

  // Keys added since, read after the original ones (run/settings.cpp).
  std::string MirrorDir;  // [General], -md: publish each installed set as a snapshot under it
  // [General]: seconds an older snapshot stays once `current` no longer names it, so that the
  // runs reading it, restarts included, can end
  int32_t MirrorGrace = 24 * 60 * 60;
  // [Transfer]
  bool KeepAlive = true;  // HTTP requests ask for a persistent connection
  int32_t Transfers = 1;  // downloads at once, 1 to 16
  bool Resume = false;
  int32_t Retries = 0;
  int32_t RetryBudget = 600;  // seconds a run may spend waiting to retry, in all
  bool FileFailover = false;
  // On by default: it acts only once a copy failed its check and the location's list changed,
  // a run that would otherwise end with 4.
  bool RestartOnChange = true;
  // Bytes a second that every request's answer must average over each window of the stall
  // time-out (NORVANE_TIMEOUT, 60 s); 0: no floor, the stall check alone
  int32_t MinRate = 1024;
  int32_t RunDeadline = 0;  // seconds after which the run ends with a communication error; 0 none
  // [Trust]
  std::string CaFile;
  std::string PinnedKeys;
  std::vector<std::string> Keys;  // Key1, Key2, ... up to the first gap
  std::string Revoked;
  bool CheckExpiry = true;
  int32_t ManifestMax = 256 * 1024 * 1024;  // bytes
};

// Whether anything reads the run's record of each listed entry: the report, the dry run's lines,
// the journal's summary or the metrics. A list of a million entries costs none otherwise.
inline bool Keeps_Entry_Records(const Run_Options& options) {
  return options.ReportGiven || options.DryRun || options.Journal || options.MetricsGiven;
}

// Where the run works: both directories always end in a backslash once settled.
struct Run_Locations {
  std::string BaseDir;
  std::string TempDir;
  std::string MainUrl;
};

// The list file's name at the location, in TempDir and in BaseDir.
inline constexpr const char* List_File_Name = "kavrel32.lst";
