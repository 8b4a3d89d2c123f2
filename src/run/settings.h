// The settings file "Norvane.ini", the registry's update URL, and the server list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "run/dual_output.h"
#include "run/run_options.h"

// The first position at or after `position` whose character is not a blank (space, tab, LF,
// CR). The end of the text is not a blank, so the result is at most text.size().
int Skip_Blanks(std::string_view text, int position);

// Skips blanks, then reads decimal digits. Returns the position of the character that ended the
// number (a blank or the end), with the number in `number`; -1 when there is no digit, another
// character follows the digits, or the number is above 2147483647. `number` is 0 on failure.
int Parse_Unsigned(std::string_view text, int position, int32_t& number);

// The settings file's full path: the current directory, a backslash, "Norvane.ini"; "" when the
// current directory cannot be read.
std::string Settings_File_Path();

// Flag key of section "General": an empty value leaves `flag` and succeeds; otherwise the value
// must pass Parse_Unsigned (nonzero is TRUE). Returns false on a bad value.
bool Read_Flag_Setting(const std::string& settings_path, const char* key, bool& flag);

enum Number_Result { NUMBER_SUCCESS, NUMBER_ABSENT, NUMBER_FAILURE };

// Number key of section "General" in [lowest, highest]. Empty: `number` 0 and NUMBER_ABSENT.
Number_Result Read_Number_Setting(const std::string& settings_path, const char* key,
                                  int32_t& number, int32_t lowest, int32_t highest);

// Text key, trimmed; "" when absent. Never fails.
std::string Read_Text_Setting(const std::string& settings_path, const std::string& section,
                              const std::string& key);

// The registry's update URL, or "" when it cannot be read.
std::string Registry_Update_Url();

// Applies the settings file's keys to `options` and `locations` (BaseDir, TempDir). A file that
// does not open as a regular file sets DisableINI. Returns 0, or after one message the run's
// result code (10, 11, 12).
int Read_Settings(Dual_Output& out, Run_Options& options, Run_Locations& locations,
                  const std::string& settings_path);

// Settles BaseDir, TempDir and MainUrl from the switches, the registry and the defaults, and
// normalises them; the agent text defaults to entry 1; then what the options imply.
void Settle_Locations(Run_Options& options, Run_Locations& locations);

// True when nothing names an update location, so that a run would use the built-in one: no
// -url, no registry URL, and no url1 in a settings file that is read.
bool Names_No_Location(const Run_Options& options, const std::string& settings_path);

// The settings file's path as the system has it, through any link (/etc/norvane/Norvane.ini for
// the package's /var/lib/norvane/Norvane.ini), for the lines that tell where to set a key.
std::string Shown_Settings_Path(const std::string& settings_path);

// Sets what other options imply: QuickUpdate keeps the list file and asks for file times, and
// MirrorDir keeps the list file, which a mirror publishes.
void Imply_Options(Run_Options& options);

using Server_List = std::vector<std::string>;

// The servers of [UpdateServers] url1, url2, ... up to the first gap, or `main_url` alone.
Server_List Build_Server_List(const Run_Options& options, const std::string& main_url,
                              const std::string& settings_path);

// A key the settings file may hold, where the run reads it. A numbered key stands for KEY1,
// KEY2 ... (read up to the first gap); the section "Group" for Group1, Group2 ...
struct Settings_Key {
  std::string section;
  std::string key;
  bool numbered = false;
};

// Every key the run reads, in the order it reads them: the readers' own table, the original
// keys and the rules' keys. A key added to the table is known here with no other change.
std::vector<Settings_Key> Known_Settings_Keys();

// One key with the value a run takes, written as the settings file writes it (a flag 0 or 1, a
// password "***"), and whether the value is shown.
struct Settings_Value {
  std::string section;
  std::string key;
  std::string value;
};

// The value of every known key (numbered keys once per value, none when they have none) in
// `options`, `locations` and `servers` as the run settled them.
std::vector<Settings_Value> Effective_Settings(const Run_Options& options,
                                              const Run_Locations& locations,
                                              const Server_List& servers,
                                              const std::string& settings_path);

// The keys whose values the run's readers refuse, each read on its own (a run stops at the
// first of them): a flag or number that is none, a text of the wrong form, a required key
// that is missing. Nothing when the file is not read.
std::vector<Settings_Key> Refused_Settings_Keys(const Run_Options& options,
                                                const std::string& settings_path);
