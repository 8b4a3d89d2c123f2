// The options of one run, one field per switch or settings key, named after the key.
#pragma once

#include <cstdint>
#include <string>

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
};

// Where the run works: both directories always end in a backslash once settled.
struct Run_Locations {
  std::string BaseDir;
  std::string TempDir;
  std::string MainUrl;
};

// The list file's name at the location, in TempDir and in BaseDir.
inline constexpr const char* List_File_Name = "kavrel32.lst";
